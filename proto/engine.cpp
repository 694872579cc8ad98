#include "proto/engine.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vantrel::proto {

namespace {

template <class T>
struct Tag {
    using type = T;
};

// Calls fn(Tag<T>{}) with T the member type that holds a numeric field type.
template <class Fn>
decltype(auto) with_numeric(FieldType type, Fn&& fn) {
    switch (type) {
        case FieldType::Double:
            return fn(Tag<double>{});
        case FieldType::Float:
            return fn(Tag<float>{});
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return fn(Tag<std::int64_t>{});
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return fn(Tag<std::uint64_t>{});
        case FieldType::Int32:
        case FieldType::Sint32:
        case FieldType::Sfixed32:
        case FieldType::Enum:
            return fn(Tag<std::int32_t>{});
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return fn(Tag<std::uint32_t>{});
        case FieldType::Bool:
        case FieldType::String:
        case FieldType::Bytes:
        case FieldType::Message:
            break;
    }
    return fn(Tag<bool>{});
}

WireType wire_type_of(FieldType type) {
    switch (type) {
        case FieldType::Double:
        case FieldType::Fixed64:
        case FieldType::Sfixed64:
            return WireType::SixtyFourBit;
        case FieldType::Float:
        case FieldType::Fixed32:
        case FieldType::Sfixed32:
            return WireType::ThirtyTwoBit;
        case FieldType::String:
        case FieldType::Bytes:
        case FieldType::Message:
            return WireType::LengthDelimited;
        default:
            return WireType::Varint;
    }
}

// --- numeric values on the wire ---

template <class T>
std::uint64_t wire_bits(FieldType type, T v) {
    if constexpr (std::is_same_v<T, float>) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        return bits;
    } else if constexpr (std::is_same_v<T, double>) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        return bits;
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? 1 : 0;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        if (type == FieldType::Sint32) {
            const auto u = static_cast<std::uint32_t>(v);
            return (u << 1) ^ static_cast<std::uint32_t>(v >> 31);
        }
        if (type == FieldType::Sfixed32) return static_cast<std::uint32_t>(v);
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // sign-extended
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (type == FieldType::Sint64) {
            const auto u = static_cast<std::uint64_t>(v);
            return (u << 1) ^ static_cast<std::uint64_t>(v >> 63);
        }
        return static_cast<std::uint64_t>(v);
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

std::size_t value_len(FieldType type, std::uint64_t bits) {
    switch (wire_type_of(type)) {
        case WireType::ThirtyTwoBit:
            return 4;
        case WireType::SixtyFourBit:
            return 8;
        default:
            return varint_len(bits);
    }
}

void write_value(FieldType type, std::uint64_t bits, Bytes& out) {
    switch (wire_type_of(type)) {
        case WireType::ThirtyTwoBit:
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
            return;
        case WireType::SixtyFourBit:
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
            return;
        default:
            encode_varint(bits, out);
    }
}

template <class T>
DecodeStatus read_value(FieldType type, Cursor& in, T& out) {
    const WireType wt = wire_type_of(type);
    std::uint64_t raw = 0;
    if (wt == WireType::Varint) {
        if (DecodeStatus st = read_varint(in, raw); !st.ok()) return st;
    } else {
        const std::size_t n = wt == WireType::ThirtyTwoBit ? 4 : 8;
        if (in.remaining < n) return DecodeErrorKind::BufferUnderflow;
        for (std::size_t i = 0; i < n; ++i) raw |= std::uint64_t{in.data[i]} << (8 * i);
        in.advance(n);
    }
    if constexpr (std::is_same_v<T, float>) {
        const auto bits = static_cast<std::uint32_t>(raw);
        std::memcpy(&out, &bits, 4);
    } else if constexpr (std::is_same_v<T, double>) {
        std::memcpy(&out, &raw, 8);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = raw != 0;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        const auto low = static_cast<std::uint32_t>(raw);
        if (type == FieldType::Sint32)
            out = static_cast<std::int32_t>(low >> 1) ^ -static_cast<std::int32_t>(low & 1);
        else
            out = static_cast<std::int32_t>(low);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (type == FieldType::Sint64)
            out = static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
        else
            out = static_cast<std::int64_t>(raw);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        out = static_cast<std::uint32_t>(raw);
    } else {
        out = raw;
    }
    return {};
}

// --- lengths and writing of one field ---

// `slot` is the member (or the chosen oneof alternative); `kind` says how it is held.
std::size_t field_len(const FieldInfo& f, Presence kind, const void* slot) {
    const std::size_t key = key_len(f.number);
    void* s = const_cast<void*>(slot);
    switch (f.type) {
        case FieldType::String: {
            auto one = [&](const std::string& v) { return key + varint_len(v.size()) + v.size(); };
            if (kind == Presence::Repeated) {
                std::size_t n = 0;
                for (const auto& v : *static_cast<const std::vector<std::string>*>(slot))
                    n += one(v);
                return n;
            }
            if (kind == Presence::Optional) {
                const auto& o = *static_cast<const std::optional<std::string>*>(slot);
                return o ? one(*o) : 0;
            }
            const auto& v = *static_cast<const std::string*>(slot);
            return (kind == Presence::Oneof || !v.empty()) ? one(v) : 0;
        }
        case FieldType::Bytes: {
            auto one = [&](const Bytes& v) { return key + varint_len(v.size()) + v.size(); };
            if (kind == Presence::Repeated) {
                std::size_t n = 0;
                for (const auto& v : *static_cast<const std::vector<Bytes>*>(slot)) n += one(v);
                return n;
            }
            if (kind == Presence::Optional) {
                const auto& o = *static_cast<const std::optional<Bytes>*>(slot);
                return o ? one(*o) : 0;
            }
            const auto& v = *static_cast<const Bytes*>(slot);
            return (kind == Presence::Oneof || !v.empty()) ? one(v) : 0;
        }
        case FieldType::Message: {
            const MessageInfo& m = *f.message;
            auto one = [&](const void* rec) {
                const std::size_t body = encoded_len(m, rec);
                return key + varint_len(body) + body;
            };
            if (kind == Presence::Repeated) {
                std::size_t n = 0;
                const std::size_t count = m.vector_size(slot);
                for (std::size_t i = 0; i < count; ++i) n += one(m.vector_at(s, i));
                return n;
            }
            if (kind == Presence::Oneof) return one(slot);
            const void* rec = m.optional_get(s);
            return rec ? one(rec) : 0;
        }
        default:
            break;
    }
    return with_numeric(f.type, [&]<class T>(Tag<T>) -> std::size_t {
        if (kind == Presence::Repeated) {
            const auto& list = *static_cast<const std::vector<T>*>(slot);
            if (list.empty()) return 0;
            std::size_t body = 0;
            for (T v : list) body += value_len(f.type, wire_bits(f.type, v));
            if (f.packed) return key + varint_len(body) + body;
            return list.size() * key + body;
        }
        if (kind == Presence::Optional) {
            const auto& o = *static_cast<const std::optional<T>*>(slot);
            return o ? key + value_len(f.type, wire_bits(f.type, *o)) : 0;
        }
        const T v = *static_cast<const T*>(slot);
        if (kind != Presence::Oneof && !(v != T{})) return 0;
        return key + value_len(f.type, wire_bits(f.type, v));
    });
}

void write_field(const FieldInfo& f, Presence kind, const void* slot, Bytes& out) {
    void* s = const_cast<void*>(slot);
    switch (f.type) {
        case FieldType::String:
        case FieldType::Bytes: {
            auto one = [&](const auto& v) {
                encode_key(f.number, WireType::LengthDelimited, out);
                encode_varint(v.size(), out);
                out.insert(out.end(), v.begin(), v.end());
            };
            auto run = [&]<class T>(Tag<T>) {
                if (kind == Presence::Repeated) {
                    for (const auto& v : *static_cast<const std::vector<T>*>(slot)) one(v);
                } else if (kind == Presence::Optional) {
                    const auto& o = *static_cast<const std::optional<T>*>(slot);
                    if (o) one(*o);
                } else {
                    const auto& v = *static_cast<const T*>(slot);
                    if (kind == Presence::Oneof || !v.empty()) one(v);
                }
            };
            if (f.type == FieldType::String)
                run(Tag<std::string>{});
            else
                run(Tag<Bytes>{});
            return;
        }
        case FieldType::Message: {
            const MessageInfo& m = *f.message;
            if (kind == Presence::Repeated) {
                const std::size_t count = m.vector_size(slot);
                for (std::size_t i = 0; i < count; ++i)
                    encode_nested(m, m.vector_at(s, i), f.number, out);
            } else if (kind == Presence::Oneof) {
                encode_nested(m, slot, f.number, out);
            } else if (const void* rec = m.optional_get(s)) {
                encode_nested(m, rec, f.number, out);
            }
            return;
        }
        default:
            break;
    }
    const WireType wt = wire_type_of(f.type);
    with_numeric(f.type, [&]<class T>(Tag<T>) {
        auto one = [&](T v) {
            encode_key(f.number, wt, out);
            write_value(f.type, wire_bits(f.type, v), out);
        };
        if (kind == Presence::Repeated) {
            const auto& list = *static_cast<const std::vector<T>*>(slot);
            if (list.empty()) return;
            if (!f.packed) {
                for (T v : list) one(v);
                return;
            }
            std::size_t body = 0;
            for (T v : list) body += value_len(f.type, wire_bits(f.type, v));
            encode_key(f.number, WireType::LengthDelimited, out);
            encode_varint(body, out);
            for (T v : list) write_value(f.type, wire_bits(f.type, v), out);
        } else if (kind == Presence::Optional) {
            const auto& o = *static_cast<const std::optional<T>*>(slot);
            if (o) one(*o);
        } else {
            const T v = *static_cast<const T*>(slot);
            if (kind == Presence::Oneof || v != T{}) one(v);
        }
    });
}

// Calls fn(field, kind, slot) for every field in write order: ascending number, a oneof once
// at its lowest member's place with its chosen member.
template <class Fn>
void for_each_written(const MessageInfo& info, const void* record, Fn&& fn) {
    void* rec = const_cast<void*>(record);
    for (std::size_t i = 0; i < info.field_count; ++i) {
        const FieldInfo& f = info.fields[i];
        if (f.presence != Presence::Oneof) {
            fn(f, f.presence, f.member(rec));
            continue;
        }
        const OneofInfo& o = info.oneofs[f.oneof];
        if (f.number != o.first_number) continue;
        const std::size_t which = o.which(rec);
        if (which == 0) continue;
        fn(info.fields[o.members[which - 1]], Presence::Oneof,
           static_cast<const void*>(o.get(rec)));
    }
}

// --- reading one known field ---

DecodeStatus read_known(const FieldInfo& f, Presence kind, void* slot, WireType wt, Cursor& in,
                        std::uint32_t budget) {
    switch (f.type) {
        case FieldType::String: {
            std::string* target = nullptr;
            if (kind == Presence::Repeated) {
                auto& list = *static_cast<std::vector<std::string>*>(slot);
                target = &list.emplace_back();
            } else if (kind == Presence::Optional) {
                auto& o = *static_cast<std::optional<std::string>*>(slot);
                if (!o) o.emplace();
                target = &*o;
            } else {
                target = static_cast<std::string*>(slot);
            }
            return merge_string(wt, *target, in);
        }
        case FieldType::Bytes: {
            Bytes* target = nullptr;
            if (kind == Presence::Repeated) {
                auto& list = *static_cast<std::vector<Bytes>*>(slot);
                target = &list.emplace_back();
            } else if (kind == Presence::Optional) {
                auto& o = *static_cast<std::optional<Bytes>*>(slot);
                if (!o) o.emplace();
                target = &*o;
            } else {
                target = static_cast<Bytes*>(slot);
            }
            return merge_bytes(wt, *target, in);
        }
        case FieldType::Message: {
            const MessageInfo& m = *f.message;
            void* rec = kind == Presence::Repeated ? m.vector_push(slot)
                        : kind == Presence::Oneof  ? slot
                                                   : m.optional_emplace(slot);
            return merge_message(m, wt, rec, in, budget);
        }
        default:
            break;
    }
    const WireType expected = wire_type_of(f.type);
    return with_numeric(f.type, [&]<class T>(Tag<T>) -> DecodeStatus {
        if (kind == Presence::Repeated) {
            auto& list = *static_cast<std::vector<T>*>(slot);
            if (wt == WireType::LengthDelimited) {
                // A packed run: values are read like single ones, even past the run's end,
                // which the run's end check then catches.
                std::size_t len = 0;
                if (DecodeStatus st = read_length(in, len); !st.ok()) return st;
                const std::size_t limit = in.remaining - len;
                while (in.remaining > limit) {
                    T v{};
                    if (DecodeStatus st = read_value(f.type, in, v); !st.ok()) return st;
                    list.push_back(v);
                }
                if (in.remaining != limit) return DecodeErrorKind::DelimitedLengthExceeded;
                return {};
            }
            if (DecodeStatus st = check_wire_type(expected, wt); !st.ok()) return st;
            T v{};
            if (DecodeStatus st = read_value(f.type, in, v); !st.ok()) return st;
            list.push_back(v);
            return {};
        }
        if (DecodeStatus st = check_wire_type(expected, wt); !st.ok()) return st;
        T v{};
        if (DecodeStatus st = read_value(f.type, in, v); !st.ok()) return st;
        if (kind == Presence::Optional)
            *static_cast<std::optional<T>*>(slot) = v;
        else
            *static_cast<T*>(slot) = v;
        return {};
    });
}

// Reads keys and fields until the cursor is down to `limit` bytes; a field that ends past it
// fails the message.
DecodeStatus merge_loop(const MessageInfo& info, void* record, Cursor& in, std::size_t limit,
                        std::uint32_t budget) {
    while (in.remaining > limit) {
        Key key;
        if (DecodeStatus st = read_key(in, key); !st.ok()) return st;
        if (DecodeStatus st = merge_field(info, record, key.number, key.wire_type, in, budget);
            !st.ok())
            return st;
    }
    if (in.remaining != limit) return DecodeErrorKind::DelimitedLengthExceeded;
    return {};
}

}  // namespace

std::size_t encoded_len(const MessageInfo& info, const void* record) {
    std::size_t n = 0;
    for_each_written(info, record, [&](const FieldInfo& f, Presence kind, const void* slot) {
        n += field_len(f, kind, slot);
    });
    return n;
}

void encode_body(const MessageInfo& info, const void* record, Bytes& out) {
    for_each_written(info, record, [&](const FieldInfo& f, Presence kind, const void* slot) {
        write_field(f, kind, slot, out);
    });
}

void encode_nested(const MessageInfo& info, const void* record, std::uint32_t number, Bytes& out) {
    encode_key(number, WireType::LengthDelimited, out);
    encode_varint(encoded_len(info, record), out);
    encode_body(info, record, out);
}

Bytes encode_message(const MessageInfo& info, const void* record) {
    Bytes out;
    out.reserve(encoded_len(info, record));
    encode_body(info, record, out);
    return out;
}

DecodeStatus merge_field(const MessageInfo& info, void* record, std::uint32_t number, WireType type,
                         Cursor& in, std::uint32_t budget) {
    const FieldInfo* f = info.find_field(number);
    if (f == nullptr) return skip_field(type, number, in, budget);
    DecodeStatus st;
    if (f->presence == Presence::Oneof) {
        // The member already chosen is merged into or overwritten; another member starts fresh
        // (a failed read fails the whole decode, so replacing at once is not observable).
        const OneofInfo& o = info.oneofs[f->oneof];
        void* slot =
            o.which(record) == f->oneof_index ? o.get(record) : o.emplace(record, f->oneof_index);
        st = read_known(*f, Presence::Oneof, slot, type, in, budget);
    } else {
        st = read_known(*f, f->presence, f->member(record), type, in, budget);
    }
    if (!st.ok()) st.error().push(info.context_name, f->context_name);
    return st;
}

DecodeStatus merge_message(const MessageInfo& info, WireType type, void* record, Cursor& in,
                           std::uint32_t budget) {
    if (DecodeStatus st = check_wire_type(WireType::LengthDelimited, type); !st.ok()) return st;
    if (budget == 0) return DecodeErrorKind::RecursionLimitReached;
    std::size_t len = 0;
    if (DecodeStatus st = read_length(in, len); !st.ok()) return st;
    return merge_loop(info, record, in, in.remaining - len, budget - 1);
}

DecodeStatus decode_message(const MessageInfo& info, void* record,
                            std::span<const std::uint8_t> input) {
    Cursor in(input);
    return merge_loop(info, record, in, 0, kDecodeBudget);
}

// --- table lookups ---

const FieldInfo* MessageInfo::find_field(std::uint32_t number) const {
    const FieldInfo* end = fields + field_count;
    const FieldInfo* it = std::lower_bound(
        fields, end, number, [](const FieldInfo& f, std::uint32_t n) { return f.number < n; });
    return (it != end && it->number == number) ? it : nullptr;
}

const FieldInfo* MessageInfo::find_field_by_name(std::string_view field_name) const {
    for (std::size_t i = 0; i < field_count; ++i)
        if (field_name == fields[i].name) return &fields[i];
    return nullptr;
}

bool EnumInfo::known(std::int32_t number) const {
    return name_of(number).has_value();
}

std::optional<std::string_view> EnumInfo::name_of(std::int32_t number) const {
    if (dense != nullptr) {
        const std::int64_t i = std::int64_t{number} - dense_min;
        if (i < 0 || i >= static_cast<std::int64_t>(dense_count) || dense[i] == nullptr)
            return std::nullopt;
        return std::string_view(dense[i]);
    }
    const EnumValueInfo* end = values + value_count;
    const EnumValueInfo* it = std::lower_bound(
        values, end, number, [](const EnumValueInfo& v, std::int32_t n) { return v.number < n; });
    if (it == end || it->number != number) return std::nullopt;
    return std::string_view(it->name);
}

std::optional<std::int32_t> EnumInfo::number_of(std::string_view value_name) const {
    for (std::size_t i = 0; i < value_count; ++i)
        if (value_name == values[i].name) return values[i].number;
    return std::nullopt;
}

const MessageInfo* find_message(std::string_view path) {
    for (const MessageInfo* m : all_messages())
        if (path == m->name) return m;
    return nullptr;
}

const EnumInfo* find_enum(std::string_view path) {
    for (const EnumInfo* e : all_enums())
        if (path == e->name) return e;
    return nullptr;
}

}  // namespace vantrel::proto
