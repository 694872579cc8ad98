// Inline wire primitives shared by the codec engine and the generated readers and writers of the
// schema tables: the numeric field types (member type, wire type, conversion), varint lengths,
// the one-pass writers' helpers (their sink, `WriteSink`, is in engine.h), and the fast readers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "proto/engine.h"
#include "proto/tables.h"
#include "proto/wire.h"

namespace vantrel::proto::fast {

// Fixed-width values are copied to and from the wire as they lie in memory.
static_assert(std::endian::native == std::endian::little);

// --- the numeric field types: member type, wire type, conversion ---

template <FieldType FT, class V, WireType W>
struct NumBase {
    using T = V;
    static constexpr WireType wire = W;
};
template <FieldType FT>
struct Num;
template <>
struct Num<FieldType::Double> : NumBase<FieldType::Double, double, WireType::SixtyFourBit> {};
template <>
struct Num<FieldType::Float> : NumBase<FieldType::Float, float, WireType::ThirtyTwoBit> {};
template <>
struct Num<FieldType::Int64> : NumBase<FieldType::Int64, std::int64_t, WireType::Varint> {};
template <>
struct Num<FieldType::Uint64> : NumBase<FieldType::Uint64, std::uint64_t, WireType::Varint> {};
template <>
struct Num<FieldType::Int32> : NumBase<FieldType::Int32, std::int32_t, WireType::Varint> {};
template <>
struct Num<FieldType::Fixed64>
    : NumBase<FieldType::Fixed64, std::uint64_t, WireType::SixtyFourBit> {};
template <>
struct Num<FieldType::Fixed32>
    : NumBase<FieldType::Fixed32, std::uint32_t, WireType::ThirtyTwoBit> {};
template <>
struct Num<FieldType::Bool> : NumBase<FieldType::Bool, bool, WireType::Varint> {};
template <>
struct Num<FieldType::Uint32> : NumBase<FieldType::Uint32, std::uint32_t, WireType::Varint> {};
template <>
struct Num<FieldType::Enum> : NumBase<FieldType::Enum, std::int32_t, WireType::Varint> {};
template <>
struct Num<FieldType::Sfixed32>
    : NumBase<FieldType::Sfixed32, std::int32_t, WireType::ThirtyTwoBit> {};
template <>
struct Num<FieldType::Sfixed64>
    : NumBase<FieldType::Sfixed64, std::int64_t, WireType::SixtyFourBit> {};
template <>
struct Num<FieldType::Sint32> : NumBase<FieldType::Sint32, std::int32_t, WireType::Varint> {};
template <>
struct Num<FieldType::Sint64> : NumBase<FieldType::Sint64, std::int64_t, WireType::Varint> {};

template <FieldType FT>
using NumT = typename Num<FT>::T;
template <FieldType FT>
using NumTag = std::integral_constant<FieldType, FT>;

template <FieldType FT>
std::uint64_t to_wire(NumT<FT> v) {
    if constexpr (FT == FieldType::Float) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        return bits;
    } else if constexpr (FT == FieldType::Double) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        return bits;
    } else if constexpr (FT == FieldType::Bool) {
        return v ? 1 : 0;
    } else if constexpr (FT == FieldType::Sint32) {
        const auto u = static_cast<std::uint32_t>(v);
        return (u << 1) ^ static_cast<std::uint32_t>(v >> 31);
    } else if constexpr (FT == FieldType::Sint64) {
        const auto u = static_cast<std::uint64_t>(v);
        return (u << 1) ^ static_cast<std::uint64_t>(v >> 63);
    } else if constexpr (FT == FieldType::Sfixed32) {
        return static_cast<std::uint32_t>(v);
    } else if constexpr (FT == FieldType::Int32 || FT == FieldType::Enum) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // sign-extended
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

template <FieldType FT>
NumT<FT> from_wire(std::uint64_t raw) {
    if constexpr (FT == FieldType::Float) {
        const auto bits = static_cast<std::uint32_t>(raw);
        float out = 0;
        std::memcpy(&out, &bits, 4);
        return out;
    } else if constexpr (FT == FieldType::Double) {
        double out = 0;
        std::memcpy(&out, &raw, 8);
        return out;
    } else if constexpr (FT == FieldType::Bool) {
        return raw != 0;
    } else if constexpr (FT == FieldType::Sint32) {
        const auto low = static_cast<std::uint32_t>(raw);
        return static_cast<std::int32_t>(low >> 1) ^ -static_cast<std::int32_t>(low & 1);
    } else if constexpr (FT == FieldType::Sint64) {
        return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
    } else if constexpr (std::is_same_v<NumT<FT>, std::int32_t>) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    } else {
        return static_cast<NumT<FT>>(raw);
    }
}

// --- writing primitives ---

inline std::size_t vlen(std::uint64_t v) {
    return static_cast<std::size_t>((std::bit_width(v | 1) + 6) / 7);
}

inline std::size_t key_size(std::uint32_t number) {
    return vlen(std::uint64_t{number} << 3);
}

inline std::uint8_t* put_varint(std::uint64_t v, std::uint8_t* p) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

inline std::uint8_t* put_key(std::uint32_t number, WireType type, std::uint8_t* p) {
    return put_varint((std::uint64_t{number} << 3) | static_cast<std::uint64_t>(type), p);
}

template <FieldType FT>
std::size_t value_size(NumT<FT> v) {
    if constexpr (Num<FT>::wire == WireType::ThirtyTwoBit)
        return 4;
    else if constexpr (Num<FT>::wire == WireType::SixtyFourBit)
        return 8;
    else
        return vlen(to_wire<FT>(v));
}

template <FieldType FT>
std::uint8_t* put_value(NumT<FT> v, std::uint8_t* p) {
    const std::uint64_t bits = to_wire<FT>(v);
    if constexpr (Num<FT>::wire == WireType::ThirtyTwoBit) {
        const auto low = static_cast<std::uint32_t>(bits);
        std::memcpy(p, &low, 4);
        return p + 4;
    } else if constexpr (Num<FT>::wire == WireType::SixtyFourBit) {
        std::memcpy(p, &bits, 8);
        return p + 8;
    } else {
        return put_varint(bits, p);
    }
}

// --- the one-pass writers' sink ---

// A nested body's length is written after the body: one byte is kept for it, and a body of 128
// bytes or more moves up by the bytes its length takes beyond that one.
[[gnu::noinline]] std::uint8_t* widen_length(WriteSink& s, std::size_t at, std::size_t body,
                                             std::uint8_t* p);

using MeasureFn = std::size_t (*)(const void*);
using WriteFn = std::uint8_t* (*)(const void*, WriteSink&, std::uint8_t*);

inline std::size_t nested_size(MeasureFn measure, const void* record, std::size_t key) {
    const std::size_t body = measure(record);
    return key + vlen(body) + body;
}

[[gnu::always_inline]] inline std::uint8_t* put_nested(WriteFn write, const void* record,
                                                       std::uint64_t tag, WriteSink& s,
                                                       std::uint8_t* p) {
    p = s.room(p, 6);  // the key (at most 5 bytes) and the length's first byte
    p = put_varint(tag, p);
    const auto at = static_cast<std::size_t>(p - s.begin);
    p = write(record, s, p + 1);
    const std::size_t body = static_cast<std::size_t>(p - s.begin) - at - 1;
    if (body < 0x80) [[likely]] {
        s.begin[at] = static_cast<std::uint8_t>(body);
        return p;
    }
    return widen_length(s, at, body, p);
}

template <class S>
std::size_t text_size(const S& v, std::size_t key) {
    return key + vlen(v.size()) + v.size();
}

template <class S>
std::uint8_t* put_text(std::uint64_t tag, const S& v, WriteSink& s, std::uint8_t* p) {
    p = s.room(p, 15 + v.size());  // key, length and bytes
    p = put_varint(tag, p);
    p = put_varint(v.size(), p);
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return p + v.size();
}

template <FieldType FT>
std::size_t repeated_body(const std::vector<NumT<FT>>& list) {
    if constexpr (Num<FT>::wire == WireType::Varint) {
        std::size_t body = 0;
        for (NumT<FT> v : list) body += vlen(to_wire<FT>(v));
        return body;
    } else {
        return list.size() * value_size<FT>(NumT<FT>{});
    }
}

template <FieldType FT>
std::size_t repeated_size(const std::vector<NumT<FT>>& list, std::size_t key, bool packed) {
    if (list.empty()) return 0;
    const std::size_t body = repeated_body<FT>(list);
    if (!packed) return list.size() * key + body;
    return key + vlen(body) + body;
}

template <FieldType FT>
std::uint8_t* put_repeated(const std::vector<NumT<FT>>& list, std::uint32_t number, bool packed,
                           WriteSink& s, std::uint8_t* p) {
    if (list.empty()) return p;
    const std::size_t body = repeated_body<FT>(list);
    if (!packed) {
        p = s.room(p, list.size() * key_size(number) + body);
        for (NumT<FT> v : list) {
            p = put_key(number, Num<FT>::wire, p);
            p = put_value<FT>(v, p);
        }
        return p;
    }
    p = s.room(p, 15 + body);
    p = put_key(number, WireType::LengthDelimited, p);
    p = put_varint(body, p);
    for (NumT<FT> v : list) p = put_value<FT>(v, p);
    return p;
}

// --- reading ---

// Failure of an internal read: null on success, otherwise an error owned by the caller.
// Errors are rare, so they live on the heap and become a DecodeStatus at the engine's edge.
using Fail = DecodeError*;

[[gnu::cold, gnu::noinline]] Fail fail(DecodeErrorKind kind);
[[gnu::cold, gnu::noinline]] Fail fail_status(DecodeStatus status);
[[gnu::cold, gnu::noinline]] Fail fail_wire(WireType actual, WireType expected);
[[gnu::cold, gnu::noinline]] Fail fail_wire_type_value(std::uint32_t wire_type);
// Adds the (message, field) pair of the field being read to the error's path.
[[gnu::cold, gnu::noinline]] Fail with_context(Fail e, const char* message, const char* field);
// The varints the inline readers leave (and their errors), read by the wire reader; keys of more
// than two bytes.
[[gnu::noinline]] Fail varint_slow(Cursor& in, std::uint64_t& value);
[[gnu::noinline]] Fail key_slow(Cursor& in, std::uint32_t& number, WireType& type);
// Length-delimited texts (checked as UTF-8; a bad one leaves the target empty) and bytes.
Fail get_string(Cursor& in, std::string& target);
Fail get_bytes(Cursor& in, std::vector<std::uint8_t>& target);

// Varints of one and two bytes are read here (as get_key reads keys), longer ones by the wire
// reader. A two-byte form of a small value (80 00) reads as the wire reader reads it.
[[gnu::always_inline]] inline Fail get_varint(Cursor& in, std::uint64_t& value) {
    if (in.remaining != 0 && in.data[0] < 0x80) [[likely]] {
        value = in.data[0];
        in.advance(1);
        return nullptr;
    }
    if (in.remaining >= 2 && in.data[1] < 0x80) {
        value = (in.data[0] & 0x7Fu) | (std::uint64_t{in.data[1]} << 7);
        in.advance(2);
        return nullptr;
    }
    return varint_slow(in, value);
}

// An int32 or enumeration value: as get_varint, and a negative one read here too. It is written
// sign-extended to 64 bits, ten bytes whose last five are always FF FF FF FF 01, and the first
// five hold its low 35 bits; any other ten-byte form (and every error) is left to the wire
// reader. The value is the whole 64 bits, as the wire reader gives them.
[[gnu::always_inline]] inline Fail get_varint_sign_extended(Cursor& in, std::uint64_t& value) {
    if (in.remaining != 0 && in.data[0] < 0x80) [[likely]] {
        value = in.data[0];
        in.advance(1);
        return nullptr;
    }
    if (in.remaining >= 2 && in.data[1] < 0x80) {
        value = (in.data[0] & 0x7Fu) | (std::uint64_t{in.data[1]} << 7);
        in.advance(2);
        return nullptr;
    }
    if (in.remaining >= 10) {
        const std::uint8_t* p = in.data;
        std::uint64_t rest = 0;  // bytes 2 to 9
        std::memcpy(&rest, p + 2, 8);
        if ((rest & 0x808080u) == 0x808080u && (rest >> 24) == 0x01FFFFFFFFull) {
            value = (p[0] & 0x7Fu) | (std::uint64_t{p[1] & 0x7Fu} << 7) | ((rest & 0x7F) << 14) |
                    (((rest >> 8) & 0x7F) << 21) | (((rest >> 16) & 0x7F) << 28) |
                    0xFFFFFFF800000000ull;
            in.advance(10);
            return nullptr;
        }
    }
    return varint_slow(in, value);
}

// A key of one or two bytes is read here; longer ones (and errors) by the wire reader.
inline Fail get_key(Cursor& in, std::uint32_t& number, WireType& type) {
    std::uint32_t raw = 0;
    const std::uint8_t b0 = in.remaining != 0 ? in.data[0] : 0x80;
    if (b0 < 0x80) [[likely]] {
        raw = b0;
        in.advance(1);
    } else if (in.remaining >= 2 && in.data[1] < 0x80) {
        raw = (b0 & 0x7Fu) | (std::uint32_t{in.data[1]} << 7);
        in.advance(2);
    } else {
        return key_slow(in, number, type);
    }
    const std::uint32_t wt = raw & 7;
    if (wt > 5) [[unlikely]]
        return fail_wire_type_value(wt);
    number = raw >> 3;
    if (number == 0) [[unlikely]]
        return fail(DecodeErrorKind::InvalidTag);
    type = static_cast<WireType>(wt);
    return nullptr;
}

// The next key as one number (field number << 3 | wire type), for a generated reader's switch:
// a key of one or two bytes inline, longer ones checked by get_key. A key of one or two bytes
// with wire type 6 or 7 or number 0 is not refused here: no case matches it, and
// merge_other_key refuses it as get_key would.
[[gnu::noinline]] Fail raw_key_slow(Cursor& in, std::uint32_t& key);
[[gnu::always_inline]] inline Fail get_raw_key(Cursor& in, std::uint32_t& key) {
    if (in.remaining != 0 && in.data[0] < 0x80) [[likely]] {
        key = in.data[0];
        in.advance(1);
        return nullptr;
    }
    if (in.remaining >= 2 && in.data[1] < 0x80) {
        key = (in.data[0] & 0x7Fu) | (std::uint32_t{in.data[1]} << 7);
        in.advance(2);
        return nullptr;
    }
    return raw_key_slow(in, key);
}

inline Fail get_length(Cursor& in, std::size_t& len) {
    std::uint64_t v = 0;
    if (Fail e = get_varint(in, v)) return e;
    if (v > in.remaining) return fail(DecodeErrorKind::BufferUnderflow);
    len = static_cast<std::size_t>(v);
    return nullptr;
}

template <FieldType FT>
[[gnu::always_inline]] inline Fail get_value(Cursor& in, NumT<FT>& out) {
    std::uint64_t raw = 0;
    if constexpr (FT == FieldType::Int32 || FT == FieldType::Enum) {
        if (Fail e = get_varint_sign_extended(in, raw)) return e;
    } else if constexpr (Num<FT>::wire == WireType::Varint) {
        if (Fail e = get_varint(in, raw)) return e;
    } else if constexpr (Num<FT>::wire == WireType::ThirtyTwoBit) {
        if (in.remaining < 4) return fail(DecodeErrorKind::BufferUnderflow);
        std::uint32_t low = 0;
        std::memcpy(&low, in.data, 4);
        raw = low;
        in.advance(4);
    } else {
        if (in.remaining < 8) return fail(DecodeErrorKind::BufferUnderflow);
        std::memcpy(&raw, in.data, 8);
        in.advance(8);
    }
    out = from_wire<FT>(raw);
    return nullptr;
}

// A packed run: values are read like single ones, even past the run's end, which the run's end
// check then catches.
template <FieldType FT>
Fail read_packed(std::vector<NumT<FT>>& list, Cursor& in) {
    std::size_t len = 0;
    if (Fail e = get_length(in, len)) return e;
    const std::size_t limit = in.remaining - len;
    if constexpr (Num<FT>::wire != WireType::Varint)
        list.reserve(list.size() + len / value_size<FT>(NumT<FT>{}));
    while (in.remaining > limit) {
        NumT<FT> v{};
        if (Fail e = get_value<FT>(in, v)) return e;
        list.push_back(v);
    }
    if (in.remaining != limit) return fail(DecodeErrorKind::DelimitedLengthExceeded);
    return nullptr;
}

// One length-delimited record whose wire type was checked, read by its message's reader; its
// fields get budget - 1.
inline Fail read_nested(Fail (*merge)(void*, Cursor&, std::size_t, std::uint32_t), void* record,
                        Cursor& in, std::uint32_t budget) {
    if (budget == 0) return fail(DecodeErrorKind::RecursionLimitReached);
    std::size_t len = 0;
    if (Fail e = get_length(in, len)) return e;
    return merge(record, in, in.remaining - len, budget - 1);
}

// A field a generated reader does not read itself (an unknown number, or a known one with
// another wire type): read or skipped by the engine, as a table walk would.
Fail merge_other(const MessageInfo& info, void* record, std::uint32_t number, WireType type,
                 Cursor& in, std::uint32_t budget);
// The same for a key from get_raw_key, which it checks first.
Fail merge_other_key(const MessageInfo& info, void* record, std::uint32_t key, Cursor& in,
                     std::uint32_t budget);

}  // namespace vantrel::proto::fast
