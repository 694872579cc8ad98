/*
 * Wraps libsodium's Base64 functions, sizing each output buffer beforehand and trimming it to the
 * real length afterwards.
 */
#include "vault/base64.h"

#include <sodium.h>

namespace vantrel::vault {

std::string base64_encode(std::span<const std::uint8_t> data) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

Result<SecureBytes> base64_decode(std::string_view text) {
    const Error invalid = fail("The text isn't valid Base64");
    // libsodium also refuses non-zero bits after the last symbol, so only canonical text passes.
    if (text.size() % 4 != 0) return invalid;
    // An upper bound that ignores padding: "QQ==" reserves 3 bytes but decodes to 1, hence the
    // later resize.
    SecureBytes out(text.size() / 4 * 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // The null argument means no characters are skipped. Given `end`, libsodium can stop early at
    // a foreign character and still succeed, so `end` must match the end of the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return invalid;
    out.resize(length);
    return out;
}

}  // namespace vantrel::vault
