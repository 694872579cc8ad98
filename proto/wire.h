// Protobuf wire primitives: the input cursor, decode errors with their context path, and the
// general readers of varints and keys and the skip of unknown fields, which the codec's inline
// readers (codec_fast.h) fall back on.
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

// --- reading ---
// The one varint reader: at most ten bytes, the tenth 0 or 1; an input that ends inside the
// varint, or a longer one, is an invalid varint. The codec's inline readers take the short forms
// themselves and hand every other to this one; other formats built on the same varints (the
// PMTiles directories) read theirs with it too.
DecodeStatus read_varint(Cursor& in, std::uint64_t& value);
// The same reader without the error value, for the codec's slow path: false where read_varint
// refuses.
inline bool take_varint(Cursor& in, std::uint64_t& value) {
    const std::uint8_t* p = in.data;
    if (in.remaining >= 10) {
        // Unrolled: each byte's (b - 1) << 7k adds its seven bits and clears the continuation bit
        // the byte before left at bit 7k.
        std::uint64_t r = p[0];
        std::size_t n = 1;
        if (r >= 0x80) {
            for (;;) {
                std::uint64_t b = 0;
#define VANTREL_VARINT_STEP(k) \
    b = p[k];                  \
    r += (b - 1) << (7 * (k)); \
    if (b < 0x80) {            \
        n = (k) + 1;           \
        break;                 \
    }
                VANTREL_VARINT_STEP(1)
                VANTREL_VARINT_STEP(2)
                VANTREL_VARINT_STEP(3)
                VANTREL_VARINT_STEP(4)
                VANTREL_VARINT_STEP(5)
                VANTREL_VARINT_STEP(6)
                VANTREL_VARINT_STEP(7)
                VANTREL_VARINT_STEP(8)
#undef VANTREL_VARINT_STEP
                // The tenth byte holds only the top bit of 64; a larger one, or an eleventh
                // byte, is an invalid varint.
                b = p[9];
                if (b > 1) return false;
                r += (b - 1) << 63;
                n = 10;
                break;
            }
        }
        value = r;
        in.advance(n);
        return true;
    }
    // Fewer than ten bytes left: the varint must end within them.
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < in.remaining; ++i) {
        const std::uint8_t b = p[i];
        r |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * i);
        if (b < 0x80) {
            value = r;
            in.advance(i + 1);
            return true;
        }
    }
    return false;
}

DecodeStatus read_key(Cursor& in, Key& key);
DecodeStatus check_wire_type(WireType expected, WireType actual);
// Passes over one field that the message does not know; `budget` is the nesting budget left.
DecodeStatus skip_field(WireType type, std::uint32_t number, Cursor& in, std::uint32_t budget);

}  // namespace vantrel::proto
