/*
 * Turns JSON into script records and records back into JSON text. Reading goes from text to a
 * tree, then record by record and field by field, and the first bad value ends it with an error,
 * so a caller gets a full list or none. A record given as an object is looked up by key and one
 * given as an array is read by position, but both use the same field numbers. The key table, the
 * switch that reads a field and the array form must therefore keep one order. Writing gives the
 * object form only.
 */
#include "script/records.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json_arguments.h"
#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "json/json_values.h"

namespace vantrel::script {

namespace {

Result<std::string> read_text(const Json& v) {
    if (!v.is_string()) return json::argument_type_error(v, "a string");
    return v.get<std::string>();
}

// No conversion is made: the number 1 or the string "true" is an error, not true.
Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return json::argument_type_error(v, "a boolean");
    return v.get<bool>();
}

// Null gives an empty optional, which stays distinct from a stored false and is written back as
// null.
Result<std::optional<bool>> read_opt_bool(const Json& v) {
    if (v.is_null()) return std::optional<bool>();
    if (!v.is_boolean()) return json::argument_type_error(v, "a boolean or null");
    return std::optional<bool>(v.get<bool>());
}

// A key's place here is its field number in read_field and its position in the array form, so a
// new key goes at the end with its own case there.
constexpr std::array<std::string_view, 8> kKeys = {
    "id", "name", "source", "enabled", "background", "perms", "sendIntervalSecs", "updated"};
// Only id, name and source must be present. The later fields keep ScriptDef's defaults when
// absent, such as enabled false and an interval of 30.
constexpr std::size_t kRequired = 3;

// Field i of a record from its JSON value.
Status read_field(ScriptDef& def, std::size_t i, const Json& v) {
    switch (i) {
        case 0:
            def.id = VANTREL_TRY_VALUE(read_text(v));
            break;
        case 1:
            def.name = VANTREL_TRY_VALUE(read_text(v));
            break;
        case 2:
            def.source = VANTREL_TRY_VALUE(read_text(v));
            break;
        case 3:
            def.enabled = VANTREL_TRY_VALUE(read_bool(v));
            break;
        case 4:
            def.background = VANTREL_TRY_VALUE(read_opt_bool(v));
            break;
        case 5:
            def.perms = VANTREL_TRY_VALUE(perms_from_json(v));
            break;
        case 6:
            // The number is kept as read, so 2 stays 2 here; the 5 to 3600 limits are applied by
            // bounded_send_interval, not by the reader.
            def.send_interval_secs =
                VANTREL_TRY_VALUE(json::read_integer_argument<std::uint32_t>(v, "u32"));
            break;
        // Takes field 7, the last of the table.
        default:
            def.updated = VANTREL_TRY_VALUE(json::read_integer_argument<std::int64_t>(v, "i64"));
            break;
    }
    return {};
}

}  // namespace

// Neither flag has a fallback: a perms value that names only one of them is an error, although the
// struct itself defaults both to false. The array form is settings, then danger.
Result<Perms> perms_from_json(const Json& value) {
    Perms perms;
    if (value.is_array()) {
        if (value.size() != 2)
            return fail(fmt::format("invalid length {}, expected struct Perms with 2 elements",
                                    value.size()));
        perms.settings = VANTREL_TRY_VALUE(read_bool(value[0]));
        perms.danger = VANTREL_TRY_VALUE(read_bool(value[1]));
        return perms;
    }
    if (!value.is_object()) return json::argument_type_error(value, "struct Perms");
    const Json* settings = json::json_member(value, "settings");
    const Json* danger = json::json_member(value, "danger");
    // Both members are looked for before either is read, so a missing `danger` is reported even
    // when `settings` has the wrong type.
    if (!settings) return fail("missing field `settings`");
    if (!danger) return fail("missing field `danger`");
    perms.settings = VANTREL_TRY_VALUE(read_bool(*settings));
    perms.danger = VANTREL_TRY_VALUE(read_bool(*danger));
    return perms;
}

Result<ScriptDef> script_def_from_json(const Json& value) {
    ScriptDef def;
    if (value.is_array()) {
        if (value.size() < kRequired || value.size() > kKeys.size())
            return fail(
                fmt::format("invalid length {}, expected struct ScriptDef with 3 to 8 "
                            "elements",
                            value.size()));
        // An array may stop early: three strings fill id, name and source and leave the other five
        // fields at their defaults.
        for (std::size_t i = 0; i < value.size(); ++i) VANTREL_TRY(read_field(def, i, value[i]));
        return def;
    }
    if (!value.is_object()) return json::argument_type_error(value, "struct ScriptDef");
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const Json* member = json::json_member(value, kKeys[i]);
        // An absent optional key is skipped, but a key present with null goes on to read_field,
        // where only "background" accepts it.
        if (!member) {
            if (i < kRequired) return fail(fmt::format("missing field `{}`", kKeys[i]));
            continue;
        }
        // Fields are read in table order, not in the object's, so of two bad fields the one
        // earlier in kKeys gives the error.
        VANTREL_TRY(read_field(def, i, *member));
    }
    return def;
}

// One bad element refuses the whole list; an empty array gives an empty list.
Result<std::vector<ScriptDef>> script_defs_from_json(const Json& value) {
    if (!value.is_array()) return json::argument_type_error(value, "a sequence");
    std::vector<ScriptDef> defs;
    defs.reserve(value.size());
    for (const auto& element : value)
        defs.push_back(VANTREL_TRY_VALUE(script_def_from_json(element)));
    return defs;
}

Result<std::vector<ScriptDef>> script_defs_from_text(std::string_view text) {
    // The reader's own nesting cap bounds unknown values kept beside the known keys.
    const Json tree = VANTREL_TRY_VALUE(json::parse_json(text));
    return script_defs_from_json(tree);
}

// The key names are spelled here a second time, so a name changed in kKeys must be changed here
// too, or written records no longer read back.
void write_script_def(json::JsonWriter& w, const ScriptDef& def) {
    w.begin_object();
    json::json_write_str_field(w, "id", def.id);
    json::json_write_str_field(w, "name", def.name);
    json::json_write_str_field(w, "source", def.source);
    json::json_write_bool_field(w, "enabled", def.enabled);
    w.key("background");
    if (def.background)
        w.boolean(*def.background);
    else
        w.null();
    w.key("perms");
    w.begin_object();
    json::json_write_bool_field(w, "settings", def.perms.settings);
    json::json_write_bool_field(w, "danger", def.perms.danger);
    w.end_object();
    json::json_write_u32_field(w, "sendIntervalSecs", def.send_interval_secs);
    json::json_write_i64_field(w, "updated", def.updated);
    w.end_object();
}

std::string script_def_to_text(const ScriptDef& def) {
    std::string out;
    json::JsonWriter w(out);
    write_script_def(w, def);
    return out;
}

std::string script_defs_to_text(const std::vector<ScriptDef>& defs) {
    return json::json_array_text(defs, write_script_def);
}

// 0 becomes 5, 30 stays 30 and 9999 becomes 3600.
std::uint32_t bounded_send_interval(std::uint32_t secs) {
    return std::clamp(secs, kMinSendIntervalSecs, kMaxSendIntervalSecs);
}

// Padded with zeros to a fixed nine characters: 255 gives "s000000ff".
std::string script_id_text(std::uint32_t random) {
    return fmt::format("s{:08x}", random);
}

}  // namespace vantrel::script
