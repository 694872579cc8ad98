/*
 * Fills a record from a JSON value by walking the record's `MessageInfo` tables.
 * `read_message_json` builds a `Reader`, whose `message` matches object keys to fields;
 * `field_value` then finds or creates the destination by the field's presence, and `single`
 * converts the value by its type, going back to `message` for a nested record. Scalars go through
 * the same `number_or_string_*`, `bytes_from_base64` and `enum_from_json` functions that callers
 * can use alone. `ReadTexts` changes the wording of errors, not which values are accepted. Reading
 * stops at the first error and leaves in the record what was stored before it.
 */
#include "proto/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_arguments.h"
#include "json/json_integer.h"
#include "json/json_values.h"
#include "util/base64.h"
#include "util/float_text.h"
#include "util/int_text.h"

namespace vantrel::proto {
namespace {

// --- the two text families ---

struct Family {
    // How a JSON null is named when an error describes the given value.
    const char* null_given;
    // Put before the bracketed list of names in `enum_expectation`.
    const char* enum_prefix;
    // The number fields' text for a value that is neither a number of their kind nor a
    // numeric string.
    const char* mismatch_u32;
    const char* mismatch_i32;
    const char* mismatch_u64;
    const char* mismatch_i64;
    const char* mismatch_float;
    const char* empty_float;  // the float text rule on the empty text
};

constexpr const char* kNoVariant = "data did not match any variant of untagged enum Content";
constexpr const char* kInvalidFloat = "invalid float literal";

// The initializers are positional and all of one type, so two swapped entries would still compile;
// keep them in the order `Family` declares.
constexpr Family kSettings{
    "unit value", "one of: ", kNoVariant, kNoVariant,
    kNoVariant,   kNoVariant, kNoVariant, "cannot parse float from empty string",
};
constexpr Family kMessages{
    "null",
    "expected one of: ",
    "the value is neither an unsigned 32-bit integer nor a numeric string",
    "the value is neither a signed 32-bit integer nor a numeric string",
    "the value is neither an unsigned 64-bit integer nor a numeric string",
    "the value is neither a signed 64-bit integer nor a numeric string",
    "the value is neither a number nor a numeric string",
    kInvalidFloat,
};

// The result refers to a constant with static lifetime, which is why `Reader` can hold it as a
// reference.
const Family& family(ReadTexts texts) {
    return texts == ReadTexts::Settings ? kSettings : kMessages;
}

// --- describing values ---

std::string describe(const Json& v, const Family& f) {
    // A text from outside may be megabytes long: shown as the argument readers show it.
    return json::describe_json_value(v, {.null_text = f.null_given, .max_string_bytes = 64});
}

Error type_error(const Json& v, const Family& f, std::string_view expectation) {
    return fail("invalid type: " + describe(v, f) + ", expected " + std::string(expectation));
}

// `info.name` carries the outer message's name for a nested type, as in `Config.` followed by the
// inner name, so the text shows the full dotted path.
std::string struct_expectation(const MessageInfo& info) {
    return std::string("struct meshtastic.") + info.name;
}

// --- numbers ---

template <class T>
Result<T> parse_integer_text(std::string_view text) {
    // The last branch takes whatever type is left, so a fifth integer type needs a branch of its
    // own or it would go to `parse_i64`.
    if constexpr (std::is_same_v<T, std::uint32_t>)
        return parse_u32(text);
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return parse_i32(text);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return parse_u64(text);
    else
        return parse_i64(text);
}

// A string is judged by the text parser alone and keeps that parser's error. `mismatch` is
// reported for everything else that gives no T, such as a boolean, a null or an object.
template <class T>
Result<T> integer_field(const Json& v, const char* mismatch) {
    if (v.is_string()) return parse_integer_text<T>(v.get_ref<const std::string&>());
    if (auto t = json::read_json_integer<T>(v).value) return *t;
    return fail(mismatch);
}

// Nearest float of a double: beyond the float range (from the midpoint between the largest
// float and 2^128 on) the value is infinite.
float nearest_float(double d) {
    // The largest float is (2 - 2^-23) * 2^127, and this is the midpoint between it and 2^128. A
    // tie rounds to even, which here means up, so the test below is `>=`.
    constexpr double kOverflow = 0x1.ffffffp+127;  // (2 - 2^-24) * 2^127
    // C++ doesn't define the cast of a finite double beyond the float range, so that case is
    // settled before the cast. Infinities and NaN skip the test and keep their kind through the
    // cast.
    if (std::isfinite(d) && std::fabs(d) >= kOverflow)
        return d < 0 ? -std::numeric_limits<float>::infinity()
                     : std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Only `a` is folded to lower case, so `b` must already be lower case: "INF" matches "inf", but
// nothing would match "Inf" as the second argument.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Unlike `std::isdigit`, this depends on no locale and is defined for negative `char` values,
// which bytes outside ASCII may have.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The float text rule: sign, then digits with an optional point (a digit on at least one side)
// and exponent, or inf / infinity / nan in any case; the nearest value of T.
template <class T>
Result<T> parse_float_text(std::string_view text, const Family& f) {
    if (text.empty()) return fail(f.empty_float);
    bool negative = false;
    std::string_view body = text;
    // `from_chars` takes no leading plus, so the sign is removed here and applied at the end. A
    // lone sign or a second one, as in "+-1", then fails below for want of a digit.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    T value;
    if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
        value = std::numeric_limits<T>::infinity();
    } else if (ascii_iequal(body, "nan")) {
        value = std::numeric_limits<T>::quiet_NaN();
    } else {
        // This scan checks the whole text before `from_chars` runs, since that function succeeds
        // on a mere prefix. "1." and ".5" each have one mantissa digit and pass; "." has none,
        // "1e" has no exponent digit, and "1.5x" stops at 3 of 4 characters, so those three fail.
        std::size_t i = 0;
        std::size_t mantissa_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
        }
        if (mantissa_digits == 0) return fail(kInvalidFloat);
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            std::size_t exponent_digits = 0;
            while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
            if (exponent_digits == 0) return fail(kInvalidFloat);
        }
        if (i != body.size()) return fail(kInvalidFloat);
        // Parsing straight into T rounds once; a float read through a double could be rounded
        // twice.
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        // `from_chars` gives this one code for values too large and too small and leaves `value`
        // unset, so the text itself decides: "1e-400" becomes zero and "1e400" infinity.
        if (ec == std::errc::result_out_of_range)
            value = decimal_below_one(body) ? T{0} : std::numeric_limits<T>::infinity();
        else if (ec != std::errc() || end != body.data() + body.size())
            return fail(kInvalidFloat);
    }
    // Negating last also covers the special cases: "-inf" gives negative infinity and "-0" gives
    // negative zero.
    return negative ? -value : value;
}

template <class T>
Result<T> float_field(const Json& v, const Family& f) {
    if (v.is_string()) return parse_float_text<T>(v.get_ref<const std::string&>(), f);
    // nlohmann's `is_number_integer` is true for unsigned numbers too, so they must be taken
    // first; otherwise a value above the signed 64-bit maximum would be read as signed. Neither
    // integer kind can exceed the float range, so a plain cast is enough, with rounding where T
    // has too few bits.
    if (v.is_number_unsigned()) return static_cast<T>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<T>(v.get<std::int64_t>());
    if (v.is_number_float()) {
        if constexpr (std::is_same_v<T, float>)
            return nearest_float(v.get<double>());
        else
            return v.get<double>();
    }
    return fail(f.mismatch_float);
}

// --- base64 ---

// Standard alphabet first; a text that stops at "-" or "_" is read again as URL-safe.
Result<Bytes> base64_text(std::string_view text) {
    using base64::Alphabet;
    using base64::Fault;
    Bytes out;
    // When a second pass runs, its fault replaces this one, so a text that mixes the alphabets,
    // such as one holding both "+" and "-", is reported as the URL-safe pass sees it.
    Fault fault = base64::decode(text, Alphabet::Standard, out);
    if (fault.kind == Fault::Symbol && (fault.byte == '-' || fault.byte == '_'))
        fault = base64::decode(text, Alphabet::UrlSafe, out);
    switch (fault.kind) {
        case Fault::None:
            return out;
        case Fault::Symbol:
            // The byte is printed as a number, not a character: "!" appears as 33.
            return fail("Invalid symbol " + std::to_string(fault.byte) + ", offset " +
                        std::to_string(fault.offset) + ".");
        case Fault::Length:
            return fail("Invalid input length: " + std::to_string(fault.symbols));
        case Fault::LastSymbol:
            // Leaves the switch for the return after it. With no `default`, a compiler can warn
            // when a new fault kind isn't handled.
            break;
    }
    return fail("Invalid last symbol " + std::to_string(fault.byte) + ", offset " +
                std::to_string(fault.offset) + ".");
}

Result<Bytes> bytes_field(const Json& v, const Family& f) {
    if (!v.is_string()) return type_error(v, f, "a base64 string");
    return base64_text(v.get_ref<const std::string&>());
}

// --- enumerations ---

std::string enum_expectation(const EnumInfo& e, const Family& f) {
    // Gives, for example, `one of: ["A", "B"]` under Settings. `declaration_order` maps the
    // position in the list to an index in `values`, so the names needn't appear in table order.
    std::string out = f.enum_prefix;
    out += '[';
    for (std::size_t i = 0; i < e.value_count; ++i) {
        if (i > 0) out += ", ";
        out += '"';
        out += e.values[e.declaration_order[i]].name;
        out += '"';
    }
    out += ']';
    return out;
}

// The wording depends on the count: `A`, then `A` or `B`, then one of `A`, `B`, `C`. It is used
// for an unknown name, while `enum_expectation` serves wrong numbers and wrong types.
std::string enum_choices(const EnumInfo& e) {
    auto name = [&](std::size_t i) {
        return std::string("`") + e.values[e.declaration_order[i]].name + "`";
    };
    if (e.value_count == 1) return name(0);
    if (e.value_count == 2) return name(0) + " or " + name(1);
    std::string out = "one of ";
    for (std::size_t i = 0; i < e.value_count; ++i) {
        if (i > 0) out += ", ";
        out += name(i);
    }
    return out;
}

Result<std::int32_t> enum_field(const EnumInfo& e, const Json& v, const Family& f,
                                EnumNumbers numbers = EnumNumbers::defined) {
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        if (auto n = e.number_of(text)) return *n;
        return json::unknown_variant_error(text, enum_choices(e));
    }
    if (v.is_number_integer()) {
        // A number outside the signed 32-bit range yields no value here and is refused even with
        // `EnumNumbers::any`, which only lifts the check against the defined numbers.
        if (auto i = json::read_json_integer<std::int32_t>(v).value;
            i && (numbers == EnumNumbers::any || e.known(*i)))
            return *i;
        return fail("invalid value: " + describe(v, f) + ", expected " + enum_expectation(e, f));
    }
    // A number stored as floating point, such as 5.0, ends up here as well, since
    // `is_number_integer` is false for it.
    return type_error(v, f, enum_expectation(e, f));
}

// --- the message engine ---

class Reader {
  public:
    Reader(ReadTexts texts, std::string* failed_field, EnumNumbers numbers)
        : texts_(texts), f_(family(texts)), failed_field_(failed_field), numbers_(numbers) {}

    // Fields that the object doesn't name keep what the record held before; nothing is reset to a
    // default.
    Status message(const MessageInfo& info, const Json& v, void* record) const {
        if (!v.is_object()) return type_error(v, f_, struct_expectation(info));
        // One flag per field of this object. JSON object keys are already unique, so a repeat
        // means that both spellings of one field are present, its `json_name` and its `name`.
        std::vector<bool> read(info.field_count, false);
        for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
            const std::size_t index = find_field(info, key);
            if (index == info.field_count) continue;  // unknown: skipped unexamined
            const FieldInfo& field = info.fields[index];
            const bool in_oneof = field.presence == Presence::Oneof;
            // A oneof counts as taken once any of its members is set, so two different members
            // clash too, and the error names the one met later. A oneof already set in the record
            // on entry would also count, so pass a record whose oneofs are empty.
            if (in_oneof ? info.oneofs[field.oneof].which(record) != 0 : read[index]) {
                name_failed(field);
                return fail(std::string("duplicate field `") + field.json_name + "`");
            }
            // A skipped null leaves the member alone and isn't marked as read. A null for an
            // implicit or repeated field goes on to `field_value` and fails there.
            if (value.is_null() && (field.presence == Presence::Optional ||
                                    field.presence == Presence::Message || in_oneof))
                continue;
            if (auto done = field_value(info, field, value, record); !done) {
                name_failed(field);
                return done;
            }
            read[index] = true;
        }
        return {};
    }

  private:
    ReadTexts texts_;
    const Family& f_;
    std::string* failed_field_;
    EnumNumbers numbers_;

    // Called as a failure unwinds, innermost field first.
    void name_failed(const FieldInfo& field) const {
        // Each level puts its own name in front: if `region` fails inside `lora`, the inner call
        // stores "region" and the outer makes it "lora.region". List positions aren't included.
        if (!failed_field_) return;
        *failed_field_ = failed_field_->empty() ? std::string(field.json_name)
                                                : field.json_name + ("." + *failed_field_);
    }

    // Accepts either spelling of a field. `field_count`, one past the last index, means not found,
    // so callers must test for it before indexing `fields`.
    static std::size_t find_field(const MessageInfo& info, std::string_view key) {
        for (std::size_t i = 0; i < info.field_count; ++i)
            if (key == info.fields[i].json_name || key == info.fields[i].name) return i;
        return info.field_count;
    }

    Status field_value(const MessageInfo& info, const FieldInfo& field, const Json& v,
                       void* record) const {
        switch (field.presence) {
            case Presence::Oneof: {
                // The member is created before its value is read, because the reader needs a place
                // to write; after a failure the oneof therefore stays set to this member.
                void* slot = info.oneofs[field.oneof].emplace(record, field.oneof_index);
                return single(field, v, slot);
            }
            case Presence::Message:
                // `message` makes the same check, but making it here first keeps a value of the
                // wrong type from creating the optional record.
                if (!v.is_object()) return type_error(v, f_, struct_expectation(*field.message));
                return message(*field.message, v,
                               field.message->optional_emplace(field_member(field, record)));
            case Presence::Optional:
                return with_type(field.type, [&]<class T>(T*) -> Status {
                    // Reading into a local first means that a failed read leaves the optional as
                    // it was.
                    T value{};
                    VANTREL_TRY(single(field, v, &value));
                    *static_cast<std::optional<T>*>(field_member(field, record)) = std::move(value);
                    return {};
                });
            case Presence::Repeated:
                return repeated(field, v, field_member(field, record));
            case Presence::Implicit:
                break;
        }
        return single(field, v, field_member(field, record));
    }

    Status repeated(const FieldInfo& field, const Json& v, void* list) const {
        if (!v.is_array()) return type_error(v, f_, "a sequence");
        const auto& elements = v.get_ref<const Json::array_t&>();
        // Records are built in place at the end of the list. Another push may move the elements,
        // so the pointer from `vector_push` is used only for its own element.
        if (field.type == FieldType::Message) {
            for (const Json& e : elements)
                VANTREL_TRY(message(*field.message, e, field.message->vector_push(list)));
            return {};
        }
        return with_type(field.type, [&]<class T>(T*) -> Status {
            auto& out = *static_cast<std::vector<T>*>(list);
            out.reserve(elements.size());
            for (const Json& e : elements) {
                // A local is needed because `single` writes through a pointer, and the elements of
                // a `std::vector<bool>` have no address of their own.
                T value{};
                VANTREL_TRY(single(field, e, &value));
                out.push_back(std::move(value));
            }
            return {};
        });
    }

    // Calls fn with a null T* for the C++ type that holds one value of the field type.
    template <class Fn>
    static Status with_type(FieldType type, Fn&& fn) {
        // Nested records are meant to reach `message` by other routes, so this turns a table entry
        // that marks a message field as optional scalar into an error.
        if (type == FieldType::Message) return fail("A message field has no scalar value.");
        return with_value_type(type, std::forward<Fn>(fn));
    }

    // `out` carries no type, so T must be exactly the type of the object behind it; for
    // enumerations that is `std::int32_t`. On failure `out` isn't touched.
    template <class T>
    static Status store(Result<T> r, void* out) {
        if (!r.ok()) return std::move(r).error();
        *static_cast<T*>(out) = std::move(*r);
        return {};
    }

    // One value of the field's type into `out`.
    Status single(const FieldInfo& field, const Json& v, void* out) const {
        // Types that differ only in their wire encoding, such as Int64, Sint64 and Sfixed64, share
        // one reader because their C++ value type is the same.
        switch (field.type) {
            case FieldType::Double:
                return store(number_or_string_f64(v, texts_), out);
            case FieldType::Float:
                return store(number_or_string_f32(v, texts_), out);
            case FieldType::Int64:
            case FieldType::Sint64:
            case FieldType::Sfixed64:
                return store(number_or_string_i64(v, texts_), out);
            case FieldType::Uint64:
            case FieldType::Fixed64:
                return store(number_or_string_u64(v, texts_), out);
            case FieldType::Uint32:
            case FieldType::Fixed32:
                return store(number_or_string_u32(v, texts_), out);
            case FieldType::Int32:
            case FieldType::Sint32:
            case FieldType::Sfixed32:
                return store(number_or_string_i32(v, texts_), out);
            case FieldType::Bool:
                // Neither 1 nor the string "true" is taken as a boolean, though number fields do
                // accept strings.
                if (!v.is_boolean()) return type_error(v, f_, "a boolean");
                *static_cast<bool*>(out) = v.get<bool>();
                return {};
            case FieldType::String:
                if (!v.is_string()) return type_error(v, f_, "a string");
                *static_cast<std::string*>(out) = v.get<std::string>();
                return {};
            case FieldType::Bytes:
                return store(bytes_from_base64(v, texts_), out);
            case FieldType::Enum:
                return store(enum_from_json(*field.enumeration, v, texts_, numbers_), out);
            case FieldType::Message:
                // Reached by message members of a oneof, whose slot was just created in
                // `field_value`.
                return message(*field.message, v, out);
        }
        return {};
    }
};

}  // namespace

ReadTexts default_read_texts(const MessageInfo& info) {
    const std::string_view name = info.name;
    for (std::string_view settings :
         {"User", "Channel", "ChannelSettings", "ModuleSettings", "Config", "ModuleConfig",
          "DeviceUIConfig", "NodeFilter", "NodeHighlight", "Map", "GeoPoint"})
        if (name == settings) return ReadTexts::Settings;
    // The dot is part of the prefix, so only types nested in these two match, not every name that
    // starts with "Config".
    if (name.starts_with("Config.") || name.starts_with("ModuleConfig."))
        return ReadTexts::Settings;
    return ReadTexts::Messages;
}

Status read_message_json(const MessageInfo& info, const nlohmann::json& value, void* record,
                         ReadTexts texts, std::string* failed_field, EnumNumbers numbers) {
    // `name_failed` puts names in front of what is already there, so text left from an earlier
    // read would look like the inner part of the path.
    if (failed_field) failed_field->clear();
    return Reader(texts, failed_field, numbers).message(info, value, record);
}

Error named_read_failure(std::string_view what, std::string_view failed_field, Error failure) {
    std::string message = "The " + std::string(what);
    // The path is empty when the top-level value itself wasn't an object, and the field part is
    // then left out. With "channel" and "settings.psk" the text begins: The channel's
    // `settings.psk` can't be read.
    if (!failed_field.empty()) message += "'s `" + std::string(failed_field) + "`";
    message += " can't be read: " + failure.message;
    return fail(std::move(message), std::move(failure.cause));
}

Result<std::uint32_t> number_or_string_u32(const nlohmann::json& value, ReadTexts texts) {
    return integer_field<std::uint32_t>(value, family(texts).mismatch_u32);
}
Result<std::int32_t> number_or_string_i32(const nlohmann::json& value, ReadTexts texts) {
    return integer_field<std::int32_t>(value, family(texts).mismatch_i32);
}
Result<std::uint64_t> number_or_string_u64(const nlohmann::json& value, ReadTexts texts) {
    return integer_field<std::uint64_t>(value, family(texts).mismatch_u64);
}
Result<std::int64_t> number_or_string_i64(const nlohmann::json& value, ReadTexts texts) {
    return integer_field<std::int64_t>(value, family(texts).mismatch_i64);
}
Result<float> number_or_string_f32(const nlohmann::json& value, ReadTexts texts) {
    return float_field<float>(value, family(texts));
}
Result<double> number_or_string_f64(const nlohmann::json& value, ReadTexts texts) {
    return float_field<double>(value, family(texts));
}
Result<Bytes> bytes_from_base64(const nlohmann::json& value, ReadTexts texts) {
    return bytes_field(value, family(texts));
}
Result<std::int32_t> enum_from_json(const EnumInfo& info, const nlohmann::json& value,
                                    ReadTexts texts, EnumNumbers numbers) {
    return enum_field(info, value, family(texts), numbers);
}

// The family given here holds for the whole tree, since one `Reader` passes its texts down to each
// nested record. The choice agrees with `default_read_texts` for these four types.
Result<User> user_from_json(const nlohmann::json& value) {
    return read_json_as<User>(value, ReadTexts::Settings);
}
Result<Channel> channel_from_json(const nlohmann::json& value) {
    return read_json_as<Channel>(value, ReadTexts::Settings);
}
Result<Config> config_from_json(const nlohmann::json& value) {
    return read_json_as<Config>(value, ReadTexts::Settings);
}
Result<ModuleConfig> module_config_from_json(const nlohmann::json& value) {
    return read_json_as<ModuleConfig>(value, ReadTexts::Settings);
}

// Records nested in these are also reported in the Messages wording, even those that
// `default_read_texts` would give the Settings one.
Result<AdminMessage> admin_message_from_json(const nlohmann::json& value) {
    return read_json_as<AdminMessage>(value, ReadTexts::Messages);
}
Result<Position> position_from_json(const nlohmann::json& value) {
    return read_json_as<Position>(value, ReadTexts::Messages);
}
Result<Waypoint> waypoint_from_json(const nlohmann::json& value) {
    return read_json_as<Waypoint>(value, ReadTexts::Messages);
}

namespace {

// Works in place and recursively. Null array elements stay, so the other elements keep their
// positions, and an object that loses all its members stays as an empty object.
void drop_nulls(Json& v) {
    if (v.is_array()) {
        for (Json& element : v) drop_nulls(element);
        return;
    }
    if (!v.is_object()) return;
    auto& members = v.get_ref<Json::object_t&>();
    for (auto it = members.begin(); it != members.end();) {
        if (it->second.is_null()) {
            // `erase` returns the iterator after the removed member, so only the other branch
            // advances.
            it = members.erase(it);
        } else {
            drop_nulls(it->second);
            ++it;
        }
    }
}

}  // namespace

// After this, a null given for an implicit or repeated field counts as absent, where
// `read_message_json` would otherwise refuse it.
void drop_null_members(nlohmann::json& section) {
    drop_nulls(section);
}

}  // namespace vantrel::proto
