/*
 * Reads varints and field keys from Protobuf wire bytes, passes over unwanted fields and puts
 * decode failures into words. The readers share one Cursor that moves forward as bytes are
 * consumed: read_key builds on read_varint, and skip_field uses both and calls itself for fields
 * inside a group. Output parameters are written only on success, so the returned status has to be
 * tested first.
 */
#include "proto/wire.h"

namespace vantrel::proto {

std::string_view wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint:
            return "Varint";
        case WireType::SixtyFourBit:
            return "SixtyFourBit";
        case WireType::LengthDelimited:
            return "LengthDelimited";
        case WireType::StartGroup:
            return "StartGroup";
        case WireType::EndGroup:
            return "EndGroup";
        case WireType::ThirtyTwoBit:
            return "ThirtyTwoBit";
    }
    return "?";
}

std::string DecodeError::kind_text() const {
    switch (kind) {
        case DecodeErrorKind::InvalidVarint:
            return "invalid varint";
        case DecodeErrorKind::RecursionLimitReached:
            return "recursion limit reached";
        case DecodeErrorKind::InvalidWireTypeValue:
            return "invalid wire type value: " + std::to_string(value);
        case DecodeErrorKind::InvalidKeyValue:
            return "invalid key value: " + std::to_string(value);
        case DecodeErrorKind::InvalidTag:
            return "invalid tag value: 0";
        case DecodeErrorKind::UnexpectedWireType:
            return "invalid wire type: " + std::string(wire_type_name(actual)) + " (expected " +
                   std::string(wire_type_name(expected)) + ")";
        case DecodeErrorKind::BufferUnderflow:
            return "buffer underflow";
        case DecodeErrorKind::DelimitedLengthExceeded:
            return "delimited length exceeded";
        case DecodeErrorKind::UnexpectedEndGroupTag:
            return "unexpected end group tag";
        case DecodeErrorKind::InvalidString:
            return "invalid string value: data is not UTF-8 encoded";
    }
    return "?";
}

std::string DecodeError::text() const {
    std::string out = "failed to decode Protobuf message: ";
    // Pairs are printed in stored order, innermost first: {A, b} then {C, d} gives "A.b: C.d: "
    // before the kind's text.
    for (const ContextPair& pair : context) {
        out += pair.message;
        out += '.';
        out += pair.field;
        out += ": ";
    }
    out += kind_text();
    return out;
}

DecodeStatus read_varint(Cursor& in, std::uint64_t& value) {
    // On failure the cursor stays where it was, at the start of the varint.
    if (!take_varint(in, value)) return DecodeErrorKind::InvalidVarint;
    return {};
}

DecodeStatus read_key(Cursor& in, Key& key) {
    std::uint64_t raw = 0;
    if (DecodeStatus st = read_varint(in, raw); !st.ok()) return st;
    // A key must fit in 32 bits. Three of them are the wire type, so the number has at most 29
    // bits and the cast below loses nothing.
    if (raw > 0xFFFFFFFFull) {
        DecodeError e{DecodeErrorKind::InvalidKeyValue};
        e.value = raw;
        return e;
    }
    // For example, a raw key of 26 has wire type 26 & 7 = 2 (LengthDelimited) and field number 26
    // >> 3 = 3.
    const std::uint64_t wt = raw & 7;
    if (wt > 5) {
        DecodeError e{DecodeErrorKind::InvalidWireTypeValue};
        e.value = wt;
        return e;
    }
    const auto number = static_cast<std::uint32_t>(raw >> 3);
    if (number == 0) return DecodeErrorKind::InvalidTag;
    key = Key{number, static_cast<WireType>(wt)};
    return {};
}

DecodeStatus check_wire_type(WireType expected, WireType actual) {
    if (expected != actual) return DecodeError::wire_type_mismatch(actual, expected);
    return {};
}

DecodeStatus skip_field(WireType type, std::uint32_t number, Cursor& in, std::uint32_t budget) {
    // Stopping at zero also keeps budget - 1 below from wrapping round. With a budget of 1 a plain
    // field or an empty group can still be skipped, but not a group that holds a field.
    if (budget == 0) return DecodeErrorKind::RecursionLimitReached;
    // Stays 0 for varints and groups, whose bytes are already consumed when the switch ends.
    std::uint64_t len = 0;
    switch (type) {
        case WireType::Varint: {
            std::uint64_t ignored = 0;
            if (DecodeStatus st = read_varint(in, ignored); !st.ok()) return st;
            break;
        }
        case WireType::SixtyFourBit:
            len = 8;
            break;
        case WireType::ThirtyTwoBit:
            len = 4;
            break;
        case WireType::LengthDelimited:
            if (DecodeStatus st = read_varint(in, len); !st.ok()) return st;
            break;
        case WireType::StartGroup:
            for (;;) {
                Key key;
                if (DecodeStatus st = read_key(in, key); !st.ok()) return st;
                if (key.wire_type == WireType::EndGroup) {
                    // The end key has to carry the number of the key that opened this group.
                    if (key.number != number) return DecodeErrorKind::UnexpectedEndGroupTag;
                    break;
                }
                if (DecodeStatus st = skip_field(key.wire_type, key.number, in, budget - 1);
                    !st.ok())
                    return st;
            }
            break;
        case WireType::EndGroup:
            return DecodeErrorKind::UnexpectedEndGroupTag;
    }
    // Compared in 64 bits before the cast and the advance, so a huge length cannot be truncated or
    // make the remaining count wrap.
    if (len > in.remaining) return DecodeErrorKind::BufferUnderflow;
    in.advance(static_cast<std::size_t>(len));
    return {};
}

}  // namespace vantrel::proto
