// `vantrel-dev decode <Message> <hex>` and `vantrel-dev encode <Message> <json>`: the protocol
// codec from the command line; decoded records are printed by the protobuf JSON writer.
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
#include "proto/json_write.h"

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
    // --text (the default): compact, in declaration order; --pretty: indented; --tree: the
    // value tree as the interface gets it (sorted keys, floats widened to 64 bits).
    enum class Form { Text, Pretty, Tree } form = Form::Text;
    std::vector<std::string> rest;
    for (const std::string& a : args) {
        if (a == "--text")
            form = Form::Text;
        else if (a == "--pretty")
            form = Form::Pretty;
        else if (a == "--tree")
            form = Form::Tree;
        else
            rest.push_back(a);
    }
    if (rest.size() != 2) {
        std::fputs("usage: vantrel-dev decode [--text|--pretty|--tree] <Message> <hex>\n", stderr);
        return 2;
    }
    const MessageInfo* info = message_arg(rest[0]);
    if (info == nullptr) return 2;
    auto bytes = parse_hex(rest[1]);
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
    std::string out;
    Status written;
    if (form == Form::Tree) {
        auto tree = proto::message_to_json(*info, record.get());
        if (tree) out = json::json_to_text(*tree);
        written = tree ? Status{} : Status{std::move(tree).error()};
    } else {
        written = proto::message_to_json_text(
            *info, record.get(), out,
            form == Form::Pretty ? json::JsonStyle::Indented : json::JsonStyle::Compact);
    }
    if (!written) {
        std::fprintf(stderr, "vantrel-dev: %s\n", written.message().c_str());
        return 1;
    }
    std::printf("%s\n", out.c_str());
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

VANTREL_DEV_COMMAND("decode",
                    "[--text|--pretty|--tree] <Message> <hex>: decode a protocol message and "
                    "print it as protobuf JSON",
                    decode_command);
VANTREL_DEV_COMMAND("encode",
                    "<Message> <json>: encode a protocol message from JSON and print its hex",
                    encode_command);

}  // namespace vantrel::dev
