/*
 * Wraps fail so that callers share one wording; only the backup error takes a cause.
 */
#include "util/error_texts.h"

#include <string>

namespace vantrel {

Error unreadable_encrypted_backup(std::string_view cause) {
    return fail("Not a readable encrypted backup: " + std::string(cause));
}

Error wrong_passphrase() {
    return fail("Wrong passphrase");
}

}  // namespace vantrel
