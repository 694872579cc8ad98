/*
 * Checks numeric setting values against the range of their protobuf field type, narrowed by the
 * limits set for that field, and words the refusal. Single changes and whole sections both go
 * through one lookup, which finds the section and field in the schema, works out the range and
 * tests the value or each list element. What the lookup doesn't know and what isn't a number
 * passes, so success here only means that no number was found out of range.
 */
#include "changes/value_range.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "changes/cli_lines.h"
#include "proto/setting_limits.h"
#include "util/int_text.h"
#include "util/text.h"

namespace vantrel::changes {

namespace {

// The texts are made from the integers themselves, so a 32-bit signed field reads "from
// -2147483648 to 2147483647".
template <class T>
ValueRange type_range() {
    return {true, static_cast<double>(std::numeric_limits<T>::min()),
            static_cast<double>(std::numeric_limits<T>::max()),
            std::to_string(std::numeric_limits<T>::min()),
            std::to_string(std::numeric_limits<T>::max())};
}

std::string limit_text(double v) {
    // Whole limits lose their decimals, so 30.0 reads "30"; 0.5 takes the second form and reads
    // "0.5".
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
    return fmt::format("{}", v);
}

const proto::FieldInfo* field_named(const proto::MessageInfo& m, std::string_view name) {
    for (std::size_t k = 0; k < m.field_count; ++k)
        if (name == m.fields[k].name) return &m.fields[k];
    return nullptr;
}

// The value as a number, when it is one or an integer text.
std::optional<double> number_of(const Json& value, bool& integral) {
    integral = false;
    if (value.is_number_integer()) {
        integral = true;
        // is_number_integer also holds for unsigned values, so the getter must be chosen:
        // 18446744073709551615 read as signed would become -1.
        return value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                          : static_cast<double>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A float without a fraction counts as whole, so 3.0 suits an integer field and 3.5
        // doesn't. NaN and infinity are returned too, but not as whole.
        integral = std::isfinite(d) && d == std::floor(d);
        return d;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The signed parse handles negative texts; the unsigned one below picks up those above
        // 9223372036854775807.
        if (auto n = parse_i64(text)) {
            integral = true;
            return static_cast<double>(*n);
        }
        if (auto u = parse_u64(text)) {
            integral = true;
            return static_cast<double>(*u);
        }
    }
    return std::nullopt;
}

Status check_one(const proto::MessageInfo* root, std::string_view section, std::string_view field,
                 const Json& value) {
    // Names in either spelling reach the same schema entry: "longName" becomes "long_name", and
    // "long_name" stays as it is. The refusal shows the snake form.
    const std::string section_name = camel_to_snake(section);
    const std::string field_name = camel_to_snake(field);
    const proto::FieldInfo* s = root ? field_named(*root, section_name) : nullptr;
    if (!s || s->type != proto::FieldType::Message || !s->message) return {};
    const proto::FieldInfo* f = field_named(*s->message, field_name);
    if (!f) return {};
    const auto range = value_range(*s->message, *f);
    if (!range) return {};
    const std::string setting = section_name + "." + field_name;
    if (f->presence == proto::Presence::Repeated) {
        // A list field is checked element by element, stopping at the first refusal; a value that
        // is no list passes.
        if (!value.is_array()) return {};
        for (const Json& item : value) VANTREL_TRY(check_value_in_range(setting, *range, item));
        return {};
    }
    return check_value_in_range(setting, *range, value);
}

}  // namespace

std::optional<ValueRange> value_range(const proto::MessageInfo& message,
                                      const proto::FieldInfo& field) {
    std::optional<ValueRange> out;
    switch (field.type) {
        case proto::FieldType::Int32:
        case proto::FieldType::Sint32:
        case proto::FieldType::Sfixed32:
            out = type_range<std::int32_t>();
            break;
        case proto::FieldType::Uint32:
        case proto::FieldType::Fixed32:
            out = type_range<std::uint32_t>();
            break;
        case proto::FieldType::Int64:
        case proto::FieldType::Sint64:
        case proto::FieldType::Sfixed64:
            out = type_range<std::int64_t>();
            break;
        case proto::FieldType::Uint64:
        case proto::FieldType::Fixed64:
            out = type_range<std::uint64_t>();
            break;
        case proto::FieldType::Float:
        case proto::FieldType::Double:
            // Floating-point fields have no range of their own and get one only if limits exist
            // for them below.
            break;
        default:
            return std::nullopt;
    }
    const proto::SettingLimits* limits = proto::setting_limits(message.name, field.name);
    if (!out && !limits) return std::nullopt;
    if (!out) {
        out = ValueRange{false, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity(), "", ""};
    }
    // A limit replaces just its own end of the type's range: a uint32 field with only a minimum of
    // 5 gets 5 to 4294967295. For a float with only a minimum the upper text stays empty, which
    // selects the "at least" wording.
    if (limits && limits->min) {
        out->min = *limits->min;
        out->min_text = limit_text(*limits->min);
    }
    if (limits && limits->max) {
        out->max = *limits->max;
        out->max_text = limit_text(*limits->max);
    }
    return out;
}

std::string shown_setting_value(const Json& value) {
    if (value.is_string()) return quoted_one_line(value.get_ref<const std::string&>(), 60);
    if (value.is_null()) return "nothing";
    if (value.is_array()) return "a list";
    if (value.is_object()) return "a group of settings";
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // dump() would write NaN and the infinities as null, hiding what was given, so they are
        // named first.
        if (std::isnan(d)) return ".nan";
        if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    }
    return value.dump();
}

Error range_refusal(std::string_view setting, const ValueRange& range, const Json& value) {
    // A text that reads as a number is shown as written, without quotes.
    bool integral = false;
    const std::string given = value.is_string() && number_of(value, integral)
                                  ? one_line(value.get_ref<const std::string&>(), 60)
                                  : shown_setting_value(value);
    const std::string kind = range.whole ? "a whole number" : "a number";
    // An empty text means no bound at that end. With both present, -1 for a uint32 field ends in
    // "must be a whole number from 0 to 4294967295, not -1."
    if (range.min_text.empty() && range.max_text.empty())
        return fail(fmt::format("{} must be {}, not {}.", setting, kind, given));
    if (range.max_text.empty())
        return fail(fmt::format("{} must be {} of at least {}, not {}.", setting, kind,
                                range.min_text, given));
    if (range.min_text.empty())
        return fail(fmt::format("{} must be {} of at most {}, not {}.", setting, kind,
                                range.max_text, given));
    return fail(fmt::format("{} must be {} from {} to {}, not {}.", setting, kind, range.min_text,
                            range.max_text, given));
}

Status check_value_in_range(std::string_view setting, const ValueRange& range, const Json& value) {
    bool integral = false;
    const auto n = number_of(value, integral);
    if (!n) return {};
    // The finite test is needed because an open end is itself infinite, and an infinite value
    // would otherwise count as inside.
    const bool inside = std::isfinite(*n) && *n >= range.min && *n <= range.max;
    if (inside && (integral || !range.whole)) return {};
    return range_refusal(setting, range, value);
}

// True for 0, 0.0 and the text "0"; false for null and other values that aren't numbers.
bool is_zero_number(const Json& value) {
    bool integral = false;
    const auto n = number_of(value, integral);
    return n && *n == 0;
}

Status check_change_values(const ChangeSet& changes) {
    const proto::MessageInfo* config = proto::find_message("LocalConfig");
    const proto::MessageInfo* modules = proto::find_message("LocalModuleConfig");
    for (const Change& change : changes) {
        // Other kinds of change have no field looked up here and pass. The first value out of
        // range ends the check, so one refusal is reported at a time.
        if (const auto* c = std::get_if<ConfigChange>(&change))
            VANTREL_TRY(check_one(config, c->section, c->field, c->value));
        else if (const auto* m = std::get_if<ModuleChange>(&change))
            VANTREL_TRY(check_one(modules, m->section, m->field, m->value));
    }
    return {};
}

Status check_section_values(SectionKind kind, std::string_view section, const Json& object) {
    if (!object.is_object()) return {};
    const proto::MessageInfo* root =
        proto::find_message(kind == SectionKind::module ? "LocalModuleConfig" : "LocalConfig");
    // Zero is let through even where the field's minimum is higher: with a minimum of 5, a section
    // holding 0 passes, while the same 0 as a single change is refused by check_change_values.
    for (const auto& [field, value] : object.items())
        if (!is_zero_number(value)) VANTREL_TRY(check_one(root, section, field, value));
    return {};
}

}  // namespace vantrel::changes
