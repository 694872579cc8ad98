// The settings one simulated node keeps: what it answers to admin reads and what admin writes
// change. Writes inside a begin/commit edit take effect at the commit, as on a radio.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/codec.h"

namespace vantrel::sim {

inline constexpr std::size_t kSimChannelSlots = 8;

struct SimSettings {
    std::map<std::int32_t, proto::Config> config;               // by ConfigType number
    std::map<std::int32_t, proto::ModuleConfig> module_config;  // by ModuleConfigType number
    std::vector<proto::Channel> channels;                       // one per slot, index order
    std::string canned_messages = "Hi|Bye|Yes|No";
    std::string ringtone = "24:d=32,o=5,b=565:f6,p,f6";
    std::optional<proto::Position> fixed_position;
    bool editing = false;
    std::vector<proto::AdminMessage> held;  // writes since begin_edit_settings
    std::size_t commits = 0;
};

// A section as the radio reports it before anything was written.
proto::Config default_config_section(std::int32_t type, std::uint32_t hop_limit);
proto::ModuleConfig default_module_section(std::int32_t type);

// Sections 0..7 and modules 0..12 at their defaults; the channel slots from `names` (slot 0
// the primary with the default key, named slots secondary, the rest disabled).
SimSettings default_settings(std::uint32_t hop_limit, const std::vector<std::string>& names);

// The owner fields a node keeps outside its settings.
struct SimOwner {
    std::string& long_name;
    std::string& short_name;
    bool& is_licensed;
    std::optional<bool>& is_unmessagable;
};

// Takes an admin message that writes settings (or opens or commits an edit); false for any
// other message, which the caller handles.
bool settings_write(SimSettings& settings, SimOwner owner, const proto::AdminMessage& message);

// The stored section of that type, or its default.
proto::Config config_answer(const SimSettings& settings, std::int32_t type,
                            std::uint32_t hop_limit);
proto::ModuleConfig module_answer(const SimSettings& settings, std::int32_t type);
// Slot `index` (protocol index, 0-based); a disabled empty slot outside the eight.
proto::Channel channel_answer(const SimSettings& settings, std::int32_t index);

}  // namespace vantrel::sim
