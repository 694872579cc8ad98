// `vantrel-dev decode <Message> <hex>` and `vantrel-dev encode <Message> <json>`: the protocol
// codec from the command line, with a plain JSON rendering walked from the field tables.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_command.h"
#include "proto/codec.h"

namespace vantrel::dev {
namespace {

using proto::Bytes;
using proto::FieldInfo;
using proto::FieldType;
using proto::MessageInfo;
using proto::Presence;
using Json = nlohmann::ordered_json;

// --- text forms ---

std::optional<Bytes> parse_hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' || c == ':')
            continue;
        else
            return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const Bytes& b) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{b[i]} << 16) |
                                (i + 1 < b.size() ? std::uint32_t{b[i + 1]} << 8 : 0) |
                                (i + 2 < b.size() ? b[i + 2] : 0);
        out += kB64[(n >> 18) & 63];
        out += kB64[(n >> 12) & 63];
        out += i + 1 < b.size() ? kB64[(n >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kB64[n & 63] : '=';
    }
    return out;
}

std::optional<Bytes> unbase64(const std::string& s) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        const char* p = std::strchr(kB64, c);
        int v = -1;
        if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else if (p != nullptr && c != '\0')
            v = static_cast<int>(p - kB64);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// --- record to JSON ---

Json message_to_json(const MessageInfo& info, const void* record);

Json scalar_to_json(const FieldInfo& f, const void* v) {
    switch (f.type) {
        case FieldType::Double: {
            const double d = *static_cast<const double*>(v);
            return std::isfinite(d) ? Json(d) : Json(nullptr);
        }
        case FieldType::Float: {
            const float x = *static_cast<const float*>(v);
            return std::isfinite(x) ? Json(x) : Json(nullptr);
        }
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return std::to_string(*static_cast<const std::int64_t*>(v));
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return std::to_string(*static_cast<const std::uint64_t*>(v));
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return *static_cast<const std::uint32_t*>(v);
        case FieldType::Bool:
            return *static_cast<const bool*>(v);
        case FieldType::String:
            return *static_cast<const std::string*>(v);
        case FieldType::Bytes:
            return base64(*static_cast<const Bytes*>(v));
        case FieldType::Message:
            return message_to_json(*f.message, v);
        case FieldType::Enum: {
            const std::int32_t n = *static_cast<const std::int32_t*>(v);
            if (auto name = f.enumeration->name_of(n)) return std::string(*name);
            return n;
        }
        default:
            return *static_cast<const std::int32_t*>(v);
    }
}

// Calls fn(element) for every element of a repeated member.
template <class Fn>
void for_each_element(const FieldInfo& f, const void* slot, Fn&& fn) {
    auto each = [&]<class T>(const std::vector<T>* list) {
        for (const T& e : *list) fn(static_cast<const void*>(&e));
    };
    switch (f.type) {
        case FieldType::Double:
            each(static_cast<const std::vector<double>*>(slot));
            break;
        case FieldType::Float:
            each(static_cast<const std::vector<float>*>(slot));
            break;
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            each(static_cast<const std::vector<std::int64_t>*>(slot));
            break;
        case FieldType::Uint64:
        case FieldType::Fixed64:
            each(static_cast<const std::vector<std::uint64_t>*>(slot));
            break;
        case FieldType::Uint32:
        case FieldType::Fixed32:
            each(static_cast<const std::vector<std::uint32_t>*>(slot));
            break;
        case FieldType::Bool: {
            for (bool b : *static_cast<const std::vector<bool>*>(slot))
                fn(static_cast<const void*>(&b));
            break;
        }
        case FieldType::String:
            each(static_cast<const std::vector<std::string>*>(slot));
            break;
        case FieldType::Bytes:
            each(static_cast<const std::vector<Bytes>*>(slot));
            break;
        case FieldType::Message: {
            void* s = const_cast<void*>(slot);
            const std::size_t n = f.message->vector_size(slot);
            for (std::size_t i = 0; i < n; ++i)
                fn(static_cast<const void*>(f.message->vector_at(s, i)));
            break;
        }
        default:
            each(static_cast<const std::vector<std::int32_t>*>(slot));
            break;
    }
}

// The member's value when the field is written, else null (pointer).
const void* written_value(const FieldInfo& f, const void* slot) {
    void* s = const_cast<void*>(slot);
    if (f.type == FieldType::Message) return f.message->optional_get(s);
    auto check = [&]<class T>(const T* p) -> const void* {
        if (f.presence == Presence::Optional) {
            const auto* o = reinterpret_cast<const std::optional<T>*>(p);
            return o->has_value() ? static_cast<const void*>(&**o) : nullptr;
        }
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>)
            return p->empty() ? nullptr : p;
        else
            return *p != T{} ? p : nullptr;
    };
    switch (f.type) {
        case FieldType::Double:
            return check(static_cast<const double*>(slot));
        case FieldType::Float:
            return check(static_cast<const float*>(slot));
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return check(static_cast<const std::int64_t*>(slot));
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return check(static_cast<const std::uint64_t*>(slot));
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return check(static_cast<const std::uint32_t*>(slot));
        case FieldType::Bool:
            return check(static_cast<const bool*>(slot));
        case FieldType::String:
            return check(static_cast<const std::string*>(slot));
        case FieldType::Bytes:
            return check(static_cast<const Bytes*>(slot));
        default:
            return check(static_cast<const std::int32_t*>(slot));
    }
}

Json message_to_json(const MessageInfo& info, const void* record) {
    Json out = Json::object();
    void* rec = const_cast<void*>(record);
    // Fields outside oneofs in declaration order, then each chosen oneof member.
    for (std::size_t d = 0; d < info.field_count; ++d) {
        const FieldInfo& f = info.fields[info.declaration_order[d]];
        if (f.presence == Presence::Oneof) continue;
        const void* slot = f.member(rec);
        if (f.presence == Presence::Repeated) {
            Json list = Json::array();
            for_each_element(f, slot, [&](const void* e) { list.push_back(scalar_to_json(f, e)); });
            if (!list.empty()) out[f.json_name] = std::move(list);
        } else if (const void* v = written_value(f, slot)) {
            out[f.json_name] = scalar_to_json(f, v);
        }
    }
    for (std::size_t k = 0; k < info.oneof_count; ++k) {
        const proto::OneofInfo& o = info.oneofs[k];
        const std::size_t which = o.which(record);
        if (which == 0) continue;
        const FieldInfo& f = info.fields[o.members[which - 1]];
        out[f.json_name] = scalar_to_json(f, o.get(rec));
    }
    return out;
}

// --- JSON to record ---

std::string json_to_message(const MessageInfo& info, const Json& json, void* record);

std::string set_scalar(const FieldInfo& f, const Json& j, void* target) {
    auto integer = [&](auto& out) -> std::string {
        using T = std::remove_reference_t<decltype(out)>;
        try {
            if (j.is_string()) {
                if constexpr (std::is_signed_v<T>)
                    out = static_cast<T>(std::stoll(j.get<std::string>()));
                else
                    out = static_cast<T>(std::stoull(j.get<std::string>()));
            } else if (j.is_number_integer()) {
                out = j.get<T>();
            } else {
                return std::string(f.name) + ": expected an integer";
            }
        } catch (const std::exception&) {
            return std::string(f.name) + ": expected an integer";
        }
        return {};
    };
    switch (f.type) {
        case FieldType::Double:
        case FieldType::Float: {
            if (!j.is_number() && !j.is_null()) return std::string(f.name) + ": expected a number";
            const double d =
                j.is_null() ? std::numeric_limits<double>::quiet_NaN() : j.get<double>();
            if (f.type == FieldType::Double)
                *static_cast<double*>(target) = d;
            else
                *static_cast<float*>(target) = static_cast<float>(d);
            return {};
        }
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return integer(*static_cast<std::int64_t*>(target));
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return integer(*static_cast<std::uint64_t*>(target));
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return integer(*static_cast<std::uint32_t*>(target));
        case FieldType::Bool:
            if (!j.is_boolean()) return std::string(f.name) + ": expected true or false";
            *static_cast<bool*>(target) = j.get<bool>();
            return {};
        case FieldType::String:
            if (!j.is_string()) return std::string(f.name) + ": expected a text";
            *static_cast<std::string*>(target) = j.get<std::string>();
            return {};
        case FieldType::Bytes: {
            auto b = j.is_string() ? unbase64(j.get<std::string>()) : std::nullopt;
            if (!b) return std::string(f.name) + ": expected base64 text";
            *static_cast<Bytes*>(target) = std::move(*b);
            return {};
        }
        case FieldType::Message:
            if (!j.is_object()) return std::string(f.name) + ": expected an object";
            return json_to_message(*f.message, j, target);
        case FieldType::Enum:
            if (j.is_string()) {
                auto n = f.enumeration->number_of(j.get<std::string>());
                if (!n) return std::string(f.name) + ": unknown value " + j.get<std::string>();
                *static_cast<std::int32_t*>(target) = *n;
                return {};
            }
            return integer(*static_cast<std::int32_t*>(target));
        default:
            return integer(*static_cast<std::int32_t*>(target));
    }
}

// Reads `j` into a fresh T and stores it by the field's presence.
template <class T>
std::string set_typed(const FieldInfo& f, const Json& j, void* slot) {
    auto one = [&](const Json& e, auto&& store) -> std::string {
        T value{};
        std::string err = set_scalar(f, e, &value);
        if (err.empty()) store(std::move(value));
        return err;
    };
    if (f.presence == Presence::Repeated) {
        if (!j.is_array()) return std::string(f.name) + ": expected an array";
        for (const Json& e : j) {
            auto err =
                one(e, [&](T&& v) { static_cast<std::vector<T>*>(slot)->push_back(std::move(v)); });
            if (!err.empty()) return err;
        }
        return {};
    }
    if (f.presence == Presence::Optional)
        return one(j, [&](T&& v) { *static_cast<std::optional<T>*>(slot) = std::move(v); });
    return set_scalar(f, j, slot);
}

std::string set_field(const FieldInfo& f, const Json& j, void* slot) {
    if (f.type == FieldType::Message) {
        const MessageInfo& m = *f.message;
        if (f.presence == Presence::Repeated) {
            if (!j.is_array()) return std::string(f.name) + ": expected an array";
            for (const Json& e : j) {
                if (!e.is_object()) return std::string(f.name) + ": expected objects";
                if (auto err = json_to_message(m, e, m.vector_push(slot)); !err.empty()) return err;
            }
            return {};
        }
        if (!j.is_object()) return std::string(f.name) + ": expected an object";
        return json_to_message(m, j,
                               f.presence == Presence::Oneof ? slot : m.optional_emplace(slot));
    }
    if (f.presence == Presence::Oneof) return set_scalar(f, j, slot);
    switch (f.type) {
        case FieldType::Double:
            return set_typed<double>(f, j, slot);
        case FieldType::Float:
            return set_typed<float>(f, j, slot);
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return set_typed<std::int64_t>(f, j, slot);
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return set_typed<std::uint64_t>(f, j, slot);
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return set_typed<std::uint32_t>(f, j, slot);
        case FieldType::Bool: {
            if (f.presence != Presence::Repeated) return set_typed<bool>(f, j, slot);
            if (!j.is_array()) return std::string(f.name) + ": expected an array";
            for (const Json& e : j) {
                if (!e.is_boolean()) return std::string(f.name) + ": expected true or false";
                static_cast<std::vector<bool>*>(slot)->push_back(e.get<bool>());
            }
            return {};
        }
        case FieldType::String:
            return set_typed<std::string>(f, j, slot);
        case FieldType::Bytes:
            return set_typed<Bytes>(f, j, slot);
        default:
            return set_typed<std::int32_t>(f, j, slot);
    }
}

std::string json_to_message(const MessageInfo& info, const Json& json, void* record) {
    for (const auto& [key, value] : json.items()) {
        const FieldInfo* f = nullptr;
        for (std::size_t i = 0; i < info.field_count && f == nullptr; ++i)
            if (key == info.fields[i].json_name || key == info.fields[i].name) f = &info.fields[i];
        if (f == nullptr) return std::string(info.name) + ": unknown field " + key;
        void* slot = f->presence == Presence::Oneof
                         ? info.oneofs[f->oneof].emplace(record, f->oneof_index)
                         : f->member(record);
        if (auto err = set_field(*f, value, slot); !err.empty()) return err;
    }
    return {};
}

const MessageInfo* message_arg(const std::string& name) {
    const MessageInfo* info = proto::find_message(name);
    if (info == nullptr) std::fprintf(stderr, "vantrel-dev: unknown message %s\n", name.c_str());
    return info;
}

int decode_command(std::span<const std::string> args) {
    if (args.size() != 2) {
        std::fputs("usage: vantrel-dev decode <Message> <hex>\n", stderr);
        return 2;
    }
    const MessageInfo* info = message_arg(args[0]);
    if (info == nullptr) return 2;
    auto bytes = parse_hex(args[1]);
    if (!bytes) {
        std::fputs("vantrel-dev: the input is not hex text\n", stderr);
        return 2;
    }
    proto::AnyRecord record = proto::make_record(*info);
    proto::DecodeStatus st = proto::decode_message(*info, record.get(), *bytes);
    if (!st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return 1;
    }
    std::printf("%s\n", message_to_json(*info, record.get()).dump().c_str());
    return 0;
}

int encode_command(std::span<const std::string> args) {
    if (args.size() != 2) {
        std::fputs("usage: vantrel-dev encode <Message> <json>\n", stderr);
        return 2;
    }
    const MessageInfo* info = message_arg(args[0]);
    if (info == nullptr) return 2;
    const Json json = Json::parse(args[1], nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        std::fputs("vantrel-dev: the input is not a JSON object\n", stderr);
        return 2;
    }
    proto::AnyRecord record = proto::make_record(*info);
    if (auto err = json_to_message(*info, json, record.get()); !err.empty()) {
        std::fprintf(stderr, "vantrel-dev: %s\n", err.c_str());
        return 1;
    }
    const Bytes out = proto::encode_message(*info, record.get());
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (std::uint8_t b : out) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    std::printf("%s\n", hex.c_str());
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("decode", "<Message> <hex>: decode a protocol message and print it as JSON",
                    decode_command);
VANTREL_DEV_COMMAND("encode",
                    "<Message> <json>: encode a protocol message from JSON and print its hex",
                    encode_command);

}  // namespace vantrel::dev
