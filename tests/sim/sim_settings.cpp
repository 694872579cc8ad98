/*
 * Turns admin messages into changes to a simulated node's settings and answers reads from the
 * result. Writes go through settings_write, which either applies them at once or, while an edit is
 * open, holds them until the commit applies them in arrival order. Until then the answer functions
 * still return the old values. Sections are keyed by their payload's variant index minus one, and
 * both the writing and the default-building code rely on that offset.
 */
#include "sim/sim_settings.h"

#include <variant>

namespace vantrel::sim {

using namespace proto;

namespace {

// Default-constructs alternative `index` of a variant whose alternative 0 is monostate.
template <class V, std::size_t I = 1>
bool emplace_index(V& v, std::size_t index) {
    // The bound ends the recursion at compile time. Index 0 or one past the last alternative
    // matches nothing, so the variant stays as it was.
    if constexpr (I < std::variant_size_v<V>) {
        if (index == I) {
            v.template emplace<I>();
            return true;
        }
        return emplace_index<V, I + 1>(v, index);
    } else {
        return false;
    }
}

void apply(SimSettings& s, SimOwner owner, const AdminMessage& m) {
    using A = AdminMessage;
    const auto& v = m.payload_variant;
    if (const auto* user = std::get_if<A::set_owner>(&v)) {
        // The owner is passed by value but holds references, so these assignments reach the node's
        // own fields.
        owner.long_name = user->long_name;
        owner.short_name = user->short_name;
        owner.is_licensed = user->is_licensed;
        owner.is_unmessagable = user->is_unmessagable;
    } else if (const auto* ch = std::get_if<A::set_channel>(&v)) {
        // An index outside the slots changes nothing, though settings_write still returns true for
        // it.
        if (ch->index >= 0 && static_cast<std::size_t>(ch->index) < s.channels.size())
            s.channels[static_cast<std::size_t>(ch->index)] = *ch;
    } else if (const auto* c = std::get_if<A::set_config>(&v)) {
        // An empty payload has index 0 and would land under key -1. A position section has index 2
        // and goes under key 1, the key the fixed-position branches use.
        if (c->payload_variant.index() != 0)
            s.config[static_cast<std::int32_t>(c->payload_variant.index()) - 1] = *c;
    } else if (const auto* mc = std::get_if<A::set_module_config>(&v)) {
        if (mc->payload_variant.index() != 0)
            s.module_config[static_cast<std::int32_t>(mc->payload_variant.index()) - 1] = *mc;
    } else if (const auto* text = std::get_if<A::set_canned_message_module_messages>(&v)) {
        s.canned_messages = *text;
    } else if (const auto* tone = std::get_if<A::set_ringtone_message>(&v)) {
        s.ringtone = *tone;
    } else if (const auto* p = std::get_if<A::set_fixed_position>(&v)) {
        s.fixed_position = *p;
        auto& pos = s.config[1];
        // Without this, std::get below would throw on a missing or empty section. A position
        // section already there keeps its other fields.
        if (!std::holds_alternative<Config::PositionConfig>(pos.payload_variant))
            pos.payload_variant.emplace<Config::position>();
        std::get<Config::position>(pos.payload_variant).fixed_position = true;
    } else if (v.index() == A::remove_fixed_position) {
        s.fixed_position.reset();
        if (auto* pos = std::get_if<Config::position>(&s.config[1].payload_variant))
            pos->fixed_position = false;
    }
}

// Must list the same alternatives as apply: one left out here is refused by settings_write and
// never gets there.
bool is_write(const AdminMessage& m) {
    using A = AdminMessage;
    switch (m.payload_variant.index()) {
        case A::set_owner:
        case A::set_channel:
        case A::set_config:
        case A::set_module_config:
        case A::set_canned_message_module_messages:
        case A::set_ringtone_message:
        case A::set_fixed_position:
        case A::remove_fixed_position:
            return true;
        default:
            return false;
    }
}

}  // namespace

Config default_config_section(std::int32_t type, std::uint32_t hop_limit) {
    Config c;
    // A type with no matching alternative, such as -1, leaves the payload empty.
    emplace_index(c.payload_variant, static_cast<std::size_t>(type) + 1);
    if (auto* lora = std::get_if<Config::lora>(&c.payload_variant)) {
        lora->use_preset = true;
        lora->region = 3;  // EU_868
        lora->hop_limit = hop_limit;
        lora->tx_enabled = true;
        lora->tx_power = 27;
    }
    if (auto* dev = std::get_if<Config::device>(&c.payload_variant))
        dev->node_info_broadcast_secs = 10800;
    return c;
}

ModuleConfig default_module_section(std::int32_t type) {
    ModuleConfig m;
    emplace_index(m.payload_variant, static_cast<std::size_t>(type) + 1);
    return m;
}

SimSettings default_settings(std::uint32_t hop_limit, const std::vector<std::string>& names) {
    SimSettings s;
    for (std::int32_t t = 0; t <= 7; ++t) s.config[t] = default_config_section(t, hop_limit);
    for (std::int32_t t = 0; t <= 12; ++t) s.module_config[t] = default_module_section(t);
    for (std::size_t i = 0; i < kSimChannelSlots; ++i) {
        Channel ch;
        ch.index = static_cast<std::int32_t>(i);
        const bool used = i < names.size();
        // With two names, slot 0 gets role 1, slot 1 gets role 2 and slots 2 to 7 get role 0. Slot
        // 0 keeps role 1 even when there are no names.
        ch.role = i == 0 ? 1 : used ? 2 : 0;
        auto& settings = ch.settings.emplace();
        if (used) {
            settings.name = names[i];
            // The key differs by slot: slot 1 gets sixteen bytes of 0x41, slot 2 sixteen of 0x42.
            settings.psk = i == 0 ? Bytes{0x01} : Bytes(16, static_cast<std::uint8_t>(0x40 + i));
        }
        s.channels.push_back(std::move(ch));
    }
    return s;
}

bool settings_write(SimSettings& s, SimOwner owner, const AdminMessage& m) {
    using A = AdminMessage;
    if (m.payload_variant.index() == A::begin_edit_settings) {
        s.editing = true;
        // A second begin drops the writes held since the first.
        s.held.clear();
        return true;
    }
    if (m.payload_variant.index() == A::commit_edit_settings) {
        // Held owner writes go to the owner passed with the commit. A commit without a begin
        // applies nothing but is still counted.
        for (const auto& held : s.held) apply(s, owner, held);
        s.held.clear();
        s.editing = false;
        ++s.commits;
        return true;
    }
    if (!is_write(m)) return false;
    if (s.editing)
        s.held.push_back(m);
    else
        apply(s, owner, m);
    return true;
}

Config config_answer(const SimSettings& s, std::int32_t type, std::uint32_t hop_limit) {
    auto it = s.config.find(type);
    // A default built here is returned without being stored, and hop_limit matters only for a
    // missing LoRa section.
    return it != s.config.end() ? it->second : default_config_section(type, hop_limit);
}

ModuleConfig module_answer(const SimSettings& s, std::int32_t type) {
    auto it = s.module_config.find(type);
    return it != s.module_config.end() ? it->second : default_module_section(type);
}

Channel channel_answer(const SimSettings& s, std::int32_t index) {
    if (index >= 0 && static_cast<std::size_t>(index) < s.channels.size())
        return s.channels[static_cast<std::size_t>(index)];
    Channel ch;
    // The reply repeats the index asked for, even 8 or -1.
    ch.index = index;
    ch.settings.emplace();
    return ch;
}

}  // namespace vantrel::sim
