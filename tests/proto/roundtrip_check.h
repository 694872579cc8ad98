// The round-trip property shared by the mutation test and the libFuzzer target: whatever
// decodes, re-encodes to bytes that decode again and re-encode to the same bytes; and the
// generated readers decode every input as the table walk does.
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
// `decoded`, when given, tells whether the input decoded at all.
inline std::string roundtrip_fault(const MessageInfo& info, std::span<const std::uint8_t> input,
                                   bool* decoded = nullptr) {
    AnyRecord first = make_record(info);
    const DecodeStatus status = decode_message(info, first.get(), input);
    const bool ok = status.ok();
    if (decoded != nullptr) *decoded = ok;
    // The generated readers decode exactly as the table walk does, errors included.
    AnyRecord walked = make_record(info);
    const DecodeStatus by_tables = decode_message_by_tables(info, walked.get(), input);
    if (by_tables.ok() != ok)
        return ok ? "the table walk fails: " + by_tables.error().text()
                  : "only the table walk decodes";
    if (!ok) {
        if (by_tables.error().text() != status.error().text())
            return "errors differ: " + status.error().text() +
                   " / table walk: " + by_tables.error().text();
        return {};
    }
    const Bytes once = encode_message(info, first.get());
    if (encode_message(info, walked.get()) != once) return "the table walk decodes another record";
    if (once.size() != encoded_len(info, first.get()))
        return "length differs from the bytes written";
    AnyRecord second = make_record(info);
    DecodeStatus st = decode_message(info, second.get(), once);
    if (!st.ok()) return "re-encoded bytes do not decode: " + st.error().text();
    if (encode_message(info, second.get()) != once) return "second encoding differs";
    return {};
}

}  // namespace vantrel::proto::test
