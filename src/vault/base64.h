// Standard Base64 with "=" padding, decoded strictly: no white space, canonical padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel::vault {

std::string base64_encode(std::span<const std::uint8_t> data);
Result<SecureBytes> base64_decode(std::string_view text);

}  // namespace vantrel::vault
