/*
 * Turns the JSON of a flash command into a typed FlashRequest, or into an error that says what is
 * wrong with it. read_flash_request first maps either accepted shape, object or array, onto seven
 * slots in one fixed order, then hands each slot to a small reader for its type, so both shapes
 * meet the same checks. The readers check the JSON type before they take a value, and the first
 * failure ends the read.
 */
#include "firmware/flash_request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "firmware/records.h"
#include "json/json_arguments.h"
#include "json/json_integer.h"
#include "json/json_values.h"

namespace vantrel::firmware {

namespace {

using json::argument_type_error;

Result<InstallMode> mode_by_name(std::string_view name) {
    if (name == "update") return InstallMode::Update;
    if (name == "full") return InstallMode::Full;
    return json::unknown_variant_error(name, "`update` or `full`");
}

// An object tagged by `kind`: {"kind": "file", "path": "a.uf2"} gives a FileSource, and members
// the tag doesn't need are ignored.
Result<Source> read_source(const Json& v) {
    VANTREL_TRY(expect_object(v, "internally tagged enum Source"));
    const Json* kind = json::json_member(v, "kind");
    if (!kind) return fail("missing field `kind`");
    if (!kind->is_string()) return argument_type_error(*kind, "a string");
    const auto tag = kind->get<std::string>();
    if (tag == "release")
        return Source{ReleaseSource{VANTREL_TRY_VALUE(required_string(v, "version"))}};
    if (tag == "file") return Source{FileSource{VANTREL_TRY_VALUE(required_string(v, "path"))}};
    return json::unknown_variant_error(tag, "`release` or `file`");
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return argument_type_error(v, "a boolean");
    return v.get<bool>();
}

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return argument_type_error(v, "a string");
    return v.get<std::string>();
}

// A missing key (null pointer) and a JSON null both give an empty optional; an empty string stays
// a set value.
Result<std::optional<std::string>> read_opt_string(const Json* v) {
    if (!v || v->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(VANTREL_TRY_VALUE(read_string(*v)));
}

}  // namespace

Result<InstallMode> read_install_mode(const Json& value) {
    if (value.is_string()) return mode_by_name(value.get<std::string>());
    if (value.is_object()) {
        // Exactly one member, so that begin() below has an entry to point to.
        if (value.size() != 1) return argument_type_error(value, "enum InstallMode");
        const auto only = value.begin();
        auto mode = VANTREL_TRY_VALUE(mode_by_name(only.key()));
        if (!only.value().is_null()) return argument_type_error(only.value(), "unit variant");
        return mode;
    }
    return argument_type_error(value, "enum InstallMode");
}

Result<FlashRequest> read_flash_request(const Json& value) {
    // This order is also that of the array form and the slots. The four required keys must stay
    // first, as the missing-field check stops after index 3.
    static constexpr const char* kKeys[] = {"deviceKey",        "source", "mode",        "backup",
                                            "backupPassphrase", "board",  "architecture"};
    const Json* slots[7] = {};
    if (value.is_array()) {
        if (value.size() != 7)
            return fail(fmt::format(
                "invalid length {}, expected struct FlashRequest with 7 elements", value.size()));
        for (std::size_t i = 0; i < 7; ++i) slots[i] = &value[i];
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < 7; ++i) slots[i] = json::json_member(value, kKeys[i]);
        for (std::size_t i = 0; i < 4; ++i)
            if (!slots[i]) return fail(fmt::format("missing field `{}`", kKeys[i]));
    } else {
        return argument_type_error(value, "struct FlashRequest");
    }
    FlashRequest r;
    // Slots 0 to 3 are non-null by here and can be dereferenced; the last three may still be null,
    // so they go in as pointers.
    r.device_key = VANTREL_TRY_VALUE(read_string(*slots[0]));
    r.source = VANTREL_TRY_VALUE(read_source(*slots[1]));
    r.mode = VANTREL_TRY_VALUE(read_install_mode(*slots[2]));
    r.backup = VANTREL_TRY_VALUE(read_bool(*slots[3]));
    r.backup_passphrase = VANTREL_TRY_VALUE(read_opt_string(slots[4]));
    r.board = VANTREL_TRY_VALUE(read_opt_string(slots[5]));
    r.architecture = VANTREL_TRY_VALUE(read_opt_string(slots[6]));
    return r;
}

}  // namespace vantrel::firmware
