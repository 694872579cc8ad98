// Shared helpers of the protocol tests: decoding by message name.
#pragma once

#include <string>
#include <string_view>

#include "hex.h"
#include "proto/codec.h"

namespace vantrel::proto::test {

// The start of every decode error's text.
inline const std::string kFail = "failed to decode Protobuf message: ";

// A decode table row: message name, input bytes in hex, and what decode_reencode gives.
struct DecodeCase {
    const char* message;
    const char* hex;
    std::string expected;
};

// Decodes `hex` as the message named `path` and gives "= " and the re-encoded bytes in hex, or
// the decode error's text.
inline std::string decode_reencode(std::string_view path, std::string_view hex) {
    const MessageInfo* info = find_message(path);
    if (info == nullptr) return "no message " + std::string(path);
    AnyRecord record = make_record(*info);
    const Bytes input = from_hex(hex);
    DecodeStatus st = decode_message(*info, record.get(), input);
    if (!st.ok()) return st.error().text();
    return "= " + to_hex(encode_message(*info, record.get()));
}

}  // namespace vantrel::proto::test
