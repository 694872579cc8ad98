#include "util/error_texts.h"

#include <string>

namespace vantrel {

Error unreadable_encrypted_backup(std::string_view cause) {
    return fail("Not a readable encrypted backup: " + std::string(cause));
}

Error wrong_passphrase() {
    return fail("Wrong passphrase");
}

Error update_service_unreachable(std::optional<std::string_view> last_failure) {
    if (!last_failure) return fail("Couldn't reach the radio's update service");
    return fail(std::string(*last_failure) +
                ". Is the radio on the same network, with firmware 2.7.18 or later?");
}

}  // namespace vantrel
