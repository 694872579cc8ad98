/*
 * Gives the command line JSON views of the radio's settings and checked numbers. Channel records
 * are first spread over a fixed array of slots; the name check and the free-slot search read that
 * array, not the records, and rely on the role filled in there. Numeric options share one parser,
 * on which the degree check builds. No state is kept between calls.
 */
#include "cli/views.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json_values.h"
#include "proto/json_write_records.h"
#include "util/float_text.h"

namespace vantrel::cli {

Json config_section_json(std::span<const proto::Config> configs, std::string_view section) {
    const std::string key = json::snake_to_camel(section);
    for (const proto::Config& config : configs) {
        auto rendered = proto::config_to_json(config);
        // A record that can't be rendered or renders empty is passed over, so it doesn't hide a
        // later one that has the section.
        if (!rendered || !rendered->is_object() || rendered->empty()) continue;
        if (auto it = rendered->find(key); it != rendered->end()) return *it;
    }
    return Json::object();
}

Json channel_slots_json(std::span<const proto::Channel> channels) {
    Json slots = Json::array();
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(kChannelSlots); ++i) {
        Json slot = Json::object();
        for (const proto::Channel& channel : channels) {
            // Records are matched by their own index, not their place in the span. The first match
            // ends the search, even if it failed to render.
            if (channel.index != i) continue;
            if (auto rendered = proto::channel_to_json(channel); rendered && rendered->is_object())
                slot = std::move(*rendered);
            break;
        }
        // Set after the move above, which replaces the whole object. A position without a record,
        // say 3, ends up with index 3, role DISABLED and empty settings.
        slot["index"] = i;
        if (!slot.contains("role")) slot["role"] = "DISABLED";
        if (!slot.contains("settings")) slot["settings"] = Json::object();
        slots.push_back(std::move(slot));
    }
    return slots;
}

namespace {

// A missing or non-text role counts as enabled, so callers depend on channel_slots_json having
// filled it in.
bool disabled(const Json& slot) {
    const auto it = slot.find("role");
    return it != slot.end() && it->is_string() && it->get_ref<const std::string&>() == "DISABLED";
}

}  // namespace

bool channel_name_in_use(const Json& slots, std::string_view name) {
    for (const Json& slot : slots) {
        if (disabled(slot)) continue;
        // Stays empty for an unnamed slot, so an empty name matches any enabled slot without one.
        std::string_view slot_name;
        if (auto s = slot.find("settings"); s != slot.end() && s->is_object())
            if (auto n = s->find("name"); n != s->end() && n->is_string())
                slot_name = n->get_ref<const std::string&>();
        if (slot_name == name) return true;
    }
    return false;
}

std::optional<std::size_t> first_free_channel_slot(const Json& slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Json& slot = slots[i];
        const auto index = slot.find("index");
        const bool primary =
            index != slot.end() && index->is_number_integer() && index->get<std::int64_t>() == 0;
        // Returns the array position, not the index member; the two agree in arrays from
        // channel_slots_json.
        if (disabled(slot) && !primary) return i;
    }
    return std::nullopt;
}

Result<std::optional<double>> option_number(const OptionMap& options, std::string_view name) {
    const auto value = options.value(name);
    if (!value) return std::optional<double>{};
    // An infinity or NaN is no position, altitude or level: refused like any other non-number.
    const auto number = parse_decimal_float(*value);
    if (!number || !std::isfinite(*number)) return fail(option_flag_text(name) + " needs a number");
    return number;
}

Result<std::optional<double>> option_degrees(const OptionMap& options, std::string_view name,
                                             double limit) {
    auto number = VANTREL_TRY_VALUE(option_number(options, name));
    // Both bounds are allowed: with a limit of 90, -90 passes and 90.5 fails. NaN would pass this
    // comparison, but option_number has already refused it.
    if (number && std::fabs(*number) > limit) {
        const std::string l = layout_digits(shortest_digits(limit), kJsLayout);
        return fail(option_flag_text(name) + " must be between -" + l + " and " + l + " degrees");
    }
    return number;
}

changes::OwnerChange owner_change(std::string field, Json value) {
    return changes::OwnerChange{std::move(field), std::move(value)};
}

}  // namespace vantrel::cli
