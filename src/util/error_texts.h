// Failure texts that operations of several subsystems raise word for word. The cause, where a
// text has one, is inserted unchanged (not trimmed): a cause ending in a full stop gives two.
#pragma once

#include <string_view>

#include "util/result.h"

namespace vantrel {

// "Not a readable encrypted backup: {cause}": an encrypted file whose header or structure
// can't be read.
Error unreadable_encrypted_backup(std::string_view cause);
// "Wrong passphrase": the passphrase does not open the encrypted file; whatever the
// decryption reported is dropped.
Error wrong_passphrase();

}  // namespace vantrel
