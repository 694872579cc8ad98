#include "json/json_values.h"

#include <cmath>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "util/utf8.h"

namespace vantrel::json {

void json_map_put_u32(Json& object, std::string_view key, std::uint32_t value) {
    object[std::string(key)] = value;
}
void json_map_put_i32(Json& object, std::string_view key, std::int32_t value) {
    object[std::string(key)] = value;
}
void json_map_put_f32(Json& object, std::string_view key, float value) {
    if (std::isfinite(value))
        object[std::string(key)] = static_cast<double>(value);
    else
        object[std::string(key)] = nullptr;
}
void json_map_put_string(Json& object, std::string_view key, std::string_view value) {
    object[std::string(key)] = std::string(value);
}
void json_map_put_bool(Json& object, std::string_view key, bool value) {
    object[std::string(key)] = value;
}
void json_map_put_snr(Json& object, std::optional<float> snr) {
    if (snr)
        json_map_put_f32(object, "snr", *snr);
    else
        object["snr"] = nullptr;
}
void json_map_put_rssi(Json& object, std::string_view key, std::optional<std::int32_t> rssi) {
    if (rssi)
        object[std::string(key)] = *rssi;
    else
        object[std::string(key)] = nullptr;
}

Json copy_json_value(const Json& source) {
    // Copies a scalar; for a container makes an empty one and reports that it has children.
    auto shallow = [](const Json& v, Json& into) -> bool {
        if (v.is_object()) {
            into = Json::object();
            return true;
        }
        if (v.is_array()) {
            into = Json::array();
            return true;
        }
        if (v.is_number_float() && !std::isfinite(v.get<double>()))
            into = nullptr;
        else
            into = v;
        return false;
    };
    struct Frame {
        const Json* from;
        Json* to;
        Json::object_t::const_iterator object_next;
        std::size_t array_next = 0;
    };
    Json root;
    std::vector<Frame> stack;
    auto push = [&](const Json& from, Json& to) {
        Frame f{&from, &to, {}, 0};
        if (from.is_object()) f.object_next = from.get_ref<const Json::object_t&>().begin();
        stack.push_back(f);
    };
    if (shallow(source, root)) push(source, root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const Json* child;
        Json* target;
        if (top.from->is_object()) {
            const auto& members = top.from->get_ref<const Json::object_t&>();
            if (top.object_next == members.end()) {
                stack.pop_back();
                continue;
            }
            child = &top.object_next->second;
            target = &(*top.to)[top.object_next->first];
            ++top.object_next;
        } else {
            const auto& elements = top.from->get_ref<const Json::array_t&>();
            if (top.array_next == elements.size()) {
                stack.pop_back();
                continue;
            }
            child = &elements[top.array_next++];
            top.to->push_back(nullptr);
            target = &top.to->back();
        }
        // The parent gains no members while the child's frame is open, so `target` stays put.
        if (shallow(*child, *target)) push(*child, *target);
    }
    return root;
}

namespace {

void append_upper(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 'a' + 'A')
                                             : static_cast<char>(cp));
        return;
    }
    UChar src[2];
    std::int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(cp), error);
    UChar dest[16];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = u_strToUpper(dest, 16, src, src_len, "", &status);
    if (error || U_FAILURE(status)) {
        utf8::append(out, cp);
        return;
    }
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(dest, i, n, c);
        utf8::append(out, static_cast<char32_t>(c));
    }
}

}  // namespace

std::string snake_to_camel(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool after_underscore = false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        if (name[pos] == '_') {
            after_underscore = true;
            ++pos;
            continue;
        }
        std::size_t len;
        const auto cp = utf8::decode_at(name, pos, len);
        if (after_underscore && cp)
            append_upper(out, *cp);
        else
            out.append(name.substr(pos, len));  // invalid bytes are copied as they are
        after_underscore = false;
        pos += len;
    }
    return out;
}

Status json_object_set(Json& target, std::string_view name, Json value) {
    std::string key = snake_to_camel(name);
    if (!target.is_object())
        return fail("The setting " + key + " cannot be changed because its section is not a " +
                    "JSON object.");
    if (key != name) target.erase(std::string(name));
    target[std::move(key)] = std::move(value);
    return {};
}

std::string base64_encode(std::span<const std::uint8_t> b) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    if (const std::size_t rest = b.size() - i; rest > 0) {
        const std::uint32_t n =
            (std::uint32_t{b[i]} << 16) | (rest == 2 ? std::uint32_t{b[i + 1]} << 8 : 0);
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

Result<Json> parse_json_text(std::string_view text) {
    bool too_deep = false;
    // The parser itself is iterative; the callback refuses containers opened too deep, so the
    // tree never holds more than kMaxJsonDepth levels.
    auto limit = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    Json tree;
    try {
        tree = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true);
    } catch (const Json::exception& e) {
        return fail("The JSON text is not valid.", e.what());
    }
    if (too_deep)
        return fail("The JSON text is nested more than " + std::to_string(kMaxJsonDepth) +
                    " levels deep.");
    return tree;
}

}  // namespace vantrel::json
