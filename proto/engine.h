// The one codec engine: encodes, decodes and measures any record through its MessageInfo. An
// encode writes the record once, with its generated writer, into a buffer each thread keeps
// between encodes, and copies the bytes out. The named per-message operations (codec.h) are
// thin wrappers over these.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "proto/tables.h"
#include "proto/wire.h"

namespace vantrel::proto {

// Byte length of the record's body.
std::size_t encoded_len(const MessageInfo& info, const void* record);
// Appends the body (fields in ascending number, each oneof at its lowest member's place).
void encode_body(const MessageInfo& info, const void* record, Bytes& out);
// Appends key (number, wire type 2), body length and body.
void encode_nested(const MessageInfo& info, const void* record, std::uint32_t number, Bytes& out);
// A new vector holding the body, allocated once at exactly its length.
Bytes encode_message(const MessageInfo& info, const void* record);

// Reads one field of a record: a known number into its member, any other number skipped.
// `budget` is the nesting budget the record's fields are read with.
DecodeStatus merge_field(const MessageInfo& info, void* record, std::uint32_t number, WireType type,
                         Cursor& in, std::uint32_t budget);
// Reads one length-delimited occurrence of a nested record into `record`; its fields are
// read with budget - 1.
DecodeStatus merge_message(const MessageInfo& info, WireType type, void* record, Cursor& in,
                           std::uint32_t budget);
// Reads the whole input as one message into `record`, with the top-level budget.
DecodeStatus decode_message(const MessageInfo& info, void* record,
                            std::span<const std::uint8_t> input);

// The same decode with every generated reader left aside: the fields are found and read by
// walking the tables alone. For tests that hold the generated readers to the tables.
DecodeStatus decode_message_by_tables(const MessageInfo& info, void* record,
                                      std::span<const std::uint8_t> input);

// A record of a type known only by its tables (for tools that take a message name).
struct RecordDeleter {
    const MessageInfo* info;
    void operator()(void* record) const { info->destroy(record); }
};
using AnyRecord = std::unique_ptr<void, RecordDeleter>;
inline AnyRecord make_record(const MessageInfo& info) {
    return AnyRecord(info.create(), RecordDeleter{&info});
}

template <class T>
DecodeResult<T> decode_as(std::span<const std::uint8_t> input) {
    DecodeResult<T> result{T{}};
    DecodeStatus status = decode_message(info_of<T>(), &*result, input);
    // One returned object, so that the decoded record is never moved.
    if (!status.ok()) result = DecodeResult<T>(std::move(status).take_error());
    return result;
}

template <class T>
Bytes encode_as(const T& record) {
    return encode_message(info_of<T>(), &record);
}

}  // namespace vantrel::proto
