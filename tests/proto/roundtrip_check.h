// The round-trip property shared by the mutation test and the libFuzzer target: whatever
// decodes, re-encodes to bytes that decode again and re-encode to the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "proto/codec.h"

namespace vantrel::proto::test {

// The top-level messages read from outside: the frames to and from a radio, administration
// payloads and saved device profiles; messages not in this schema are left out.
inline constexpr const char* kFrameMessages[] = {"ToRadio", "FromRadio", "AdminMessage",
                                                 "DeviceProfile"};

// Empty when the property holds for `input` decoded as `info`, else what went wrong.
inline std::string roundtrip_fault(const MessageInfo& info, std::span<const std::uint8_t> input) {
    AnyRecord first = make_record(info);
    if (!decode_message(info, first.get(), input).ok()) return {};
    const Bytes once = encode_message(info, first.get());
    if (once.size() != encoded_len(info, first.get()))
        return "length differs from the bytes written";
    AnyRecord second = make_record(info);
    DecodeStatus st = decode_message(info, second.get(), once);
    if (!st.ok()) return "re-encoded bytes do not decode: " + st.error().text();
    if (encode_message(info, second.get()) != once) return "second encoding differs";
    return {};
}

}  // namespace vantrel::proto::test
