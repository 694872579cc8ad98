/*
 * Maps device actions between their JSON names, enum values and command-line options through one
 * table. Reading searches the table by name and turns the index into the enum value; the option
 * lookup goes the other way.
 */
#include "changes/device_action.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "changes/reader_texts.h"

namespace vantrel::changes {

namespace {

struct ActionSpec {
    std::string_view name;
    std::string_view option;
};

// Rows must stay in the enum's order, since an index is cast straight to an action and back:
// "setTime" is row 5 and DeviceAction::setTime is 5.
constexpr std::array<ActionSpec, 7> kActions = {{
    {"reboot", "--reboot"},
    {"shutdown", "--shutdown"},
    {"factoryResetConfig", "--factory-reset"},
    {"factoryResetDevice", "--factory-reset-device"},
    {"resetNodeDb", "--reset-nodedb"},
    {"setTime", "--set-time"},
    {"enterDfu", "--enter-dfu"},
}};

// Derived from the table, so the names listed in an error match those accepted.
constexpr std::array<std::string_view, kActions.size()> kActionNames = [] {
    std::array<std::string_view, kActions.size()> names{};
    for (std::size_t i = 0; i < kActions.size(); ++i) names[i] = kActions[i].name;
    return names;
}();

Result<DeviceAction> by_name(const std::string& name) {
    for (std::size_t i = 0; i < kActions.size(); ++i)
        if (kActions[i].name == name) return static_cast<DeviceAction>(i);
    return unknown_variant(name, kActionNames);
}

}  // namespace

std::string_view device_action_option(DeviceAction action) {
    return kActions[static_cast<std::size_t>(action)].option;
}

Result<DeviceAction> device_action_from_json(const Json& value) {
    if (value.is_string()) return by_name(value.get<std::string>());
    if (value.is_object()) {
        if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
        const auto only = value.begin();
        // The name is checked before the value, so {"x": 1} reports the unknown name, and
        // {"reboot": 1} the wrong value.
        const DeviceAction action = VANTREL_TRY_VALUE(by_name(only.key()));
        if (!only.value().is_null()) return argument_type_error(only.value(), "unit variant");
        return action;
    }
    return argument_type_error(value, "string or map");
}

}  // namespace vantrel::changes
