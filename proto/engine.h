// The one codec engine: encodes, decodes and measures any record through its MessageInfo. An
// encode writes the record once, with its generated writer, into a buffer each thread keeps
// between encodes, and copies the bytes out; or, for a writer that sends one message after
// another, straight into an `EncodeBuffer` that the writer keeps. The named per-message
// operations (codec.h) are thin wrappers over these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "proto/tables.h"
#include "proto/wire.h"

namespace vantrel::proto {

// The writers write at a pointer into the sink's buffer and return the pointer after what they
// wrote. Before writing n bytes they ask for room(p, n), which may move the buffer; a position
// kept across a call that writes is therefore kept as an offset from `begin`.
struct WriteSink {
    std::uint8_t* begin = nullptr;
    std::uint8_t* end = nullptr;  // the end of the buffer

    [[gnu::always_inline]] std::uint8_t* room(std::uint8_t* p, std::size_t need) {
        if (static_cast<std::size_t>(end - p) < need) [[unlikely]]
            return grow(p, need);
        return p;
    }
    // Moves what is written before p into a buffer at least twice as large with `need` bytes of
    // room after it; returns p's place there.
    [[gnu::noinline]] std::uint8_t* grow(std::uint8_t* p, std::size_t need);

    std::unique_ptr<std::uint8_t[]> storage;
};

// A buffer kept by a writer that sends one message after another: an encode appends to it in
// place, so once the buffer has grown to the messages' size an encode neither allocates nor
// copies. clear() keeps the storage for the next message, unless a large message made it grow
// past a megabyte.
class EncodeBuffer {
  public:
    std::span<const std::uint8_t> bytes() const { return {sink_.begin, size_}; }
    std::size_t size() const { return size_; }
    void clear();
    // Bytes of the writer's own, such as a frame header.
    void append(std::span<const std::uint8_t> bytes);

  private:
    friend void encode_append(const MessageInfo& info, const void* record, EncodeBuffer& out);
    WriteSink sink_;
    std::size_t size_ = 0;
};

// Byte length of the record's body.
std::size_t encoded_len(const MessageInfo& info, const void* record);
// Appends the body (fields in ascending number, each oneof at its lowest member's place).
void encode_body(const MessageInfo& info, const void* record, Bytes& out);
// Appends key (number, wire type 2), body length and body.
void encode_nested(const MessageInfo& info, const void* record, std::uint32_t number, Bytes& out);
// A new vector holding the body, allocated once at exactly its length.
Bytes encode_message(const MessageInfo& info, const void* record);
// Appends the body to the writer's buffer.
void encode_append(const MessageInfo& info, const void* record, EncodeBuffer& out);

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

template <class T>
void encode_into(const T& record, EncodeBuffer& out) {
    encode_append(info_of<T>(), &record, out);
}

}  // namespace vantrel::proto
