// Protobuf wire primitives: the input cursor, decode errors with their context path, varints,
// keys and the field readers that every message reader shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel::proto {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type);

// Nesting levels a top-level decode starts with.
inline constexpr std::uint32_t kDecodeBudget = 100;

// The position in the input and the count of bytes left. Readers advance it; nested messages
// read from the same cursor up to their limit, so a field may run past its message's end and
// is caught once the message's loop ends.
struct Cursor {
    const std::uint8_t* data = nullptr;
    std::size_t remaining = 0;

    Cursor() = default;
    explicit Cursor(std::span<const std::uint8_t> input)
        : data(input.data()), remaining(input.size()) {}

    void advance(std::size_t n) {
        data += n;
        remaining -= n;
    }
};

enum class DecodeErrorKind : std::uint8_t {
    InvalidVarint,
    RecursionLimitReached,
    InvalidWireTypeValue,  // value: the wire type (6 or 7)
    InvalidKeyValue,       // value: the key
    InvalidTag,
    UnexpectedWireType,  // actual, expected
    BufferUnderflow,
    DelimitedLengthExceeded,
    UnexpectedEndGroupTag,
    InvalidString,
};

struct ContextPair {
    std::string_view message;
    std::string_view field;
    friend bool operator==(const ContextPair&, const ContextPair&) = default;
};

struct DecodeError {
    DecodeError() = default;
    explicit DecodeError(DecodeErrorKind k) : kind(k) {}

    DecodeErrorKind kind = DecodeErrorKind::InvalidVarint;
    std::uint64_t value = 0;
    WireType actual = WireType::Varint;
    WireType expected = WireType::Varint;
    // Innermost first. The names are static strings of the schema tables.
    std::vector<ContextPair> context;

    static DecodeError wire_type_mismatch(WireType actual, WireType expected) {
        DecodeError e{DecodeErrorKind::UnexpectedWireType};
        e.actual = actual;
        e.expected = expected;
        return e;
    }

    void push(std::string_view message, std::string_view field) {
        context.push_back({message, field});
    }
    // The kind's own text, without the context.
    std::string kind_text() const;
    // "failed to decode Protobuf message: " + context + kind text.
    std::string text() const;
};

// Success, or the failure of a decode. Cheap on success (one null pointer).
class [[nodiscard]] DecodeStatus {
  public:
    DecodeStatus() = default;
    DecodeStatus(DecodeError error) : error_(std::make_unique<DecodeError>(std::move(error))) {}
    DecodeStatus(DecodeErrorKind kind) : DecodeStatus(DecodeError{kind}) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    DecodeError& error() { return *error_; }
    const DecodeError& error() const { return *error_; }
    DecodeError take_error() && { return std::move(*error_); }

  private:
    std::unique_ptr<DecodeError> error_;
};

// A decoded record, or the decode error. (A plain pair rather than a variant: it is
// instantiated for every message and must stay cheap to compile.)
template <class T>
class [[nodiscard]] DecodeResult {
  public:
    DecodeResult(T value) : value_(std::move(value)) {}
    DecodeResult(DecodeError error) : error_(std::make_unique<DecodeError>(std::move(error))) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return value_; }
    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    T& operator*() & { return value_; }
    const T& operator*() const& { return value_; }
    const DecodeError& error() const& { return *error_; }
    DecodeError&& error() && { return std::move(*error_); }

  private:
    T value_{};
    std::unique_ptr<DecodeError> error_;
};

using Bytes = std::vector<std::uint8_t>;

struct Key {
    std::uint32_t number = 0;
    WireType wire_type = WireType::Varint;
};

// --- writing ---
std::size_t varint_len(std::uint64_t value);
void encode_varint(std::uint64_t value, Bytes& out);
std::size_t key_len(std::uint32_t number);
void encode_key(std::uint32_t number, WireType type, Bytes& out);

// --- reading ---
DecodeStatus read_varint(Cursor& in, std::uint64_t& value);
DecodeResult<std::uint64_t> decode_varint(Cursor& in);
DecodeStatus read_key(Cursor& in, Key& key);
// The length prefix of a length-delimited field; one that runs past the input fails.
DecodeStatus read_length(Cursor& in, std::size_t& len);
DecodeStatus check_wire_type(WireType expected, WireType actual);
// Passes over one field that the message does not know; `budget` is the nesting budget left.
DecodeStatus skip_field(WireType type, std::uint32_t number, Cursor& in, std::uint32_t budget);
// Demand wire type 2 and replace the target with the field's text, checked as UTF-8.
DecodeStatus merge_string(WireType type, std::string& target, Cursor& in);

}  // namespace vantrel::proto
