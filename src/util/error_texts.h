// Failure texts that operations of several subsystems raise word for word. The cause, where a
// text has one, is inserted unchanged (not trimmed): a cause ending in a full stop gives two.
#pragma once

#include <optional>
#include <string_view>

#include "util/result.h"

namespace vantrel {

// "Not a readable encrypted backup: {cause}": an encrypted file whose header or structure
// can't be read.
Error unreadable_encrypted_backup(std::string_view cause);
// "Wrong passphrase": the passphrase does not open the encrypted file; whatever the
// decryption reported is dropped.
Error wrong_passphrase();
// "{last failure}. Is the radio on the same network, with firmware 2.7.18 or later?" when
// every attempt to reach a radio's update service failed; "Couldn't reach the radio's update
// service" when no failure was recorded.
Error update_service_unreachable(std::optional<std::string_view> last_failure);

}  // namespace vantrel
