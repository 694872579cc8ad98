/*
 * Turns a parsed settings tree into a device profile by one of two routes, chosen in
 * `read_backup_document`. It strips the "base64:" prefixes first, because the readers after it
 * expect bare base64, and then looks at "format". The program's own backup is read leniently: a
 * list that doesn't read becomes empty and the rest is kept. A configure document is strict about
 * its sections, so one bad section fails the whole read. The names for `named` are taken from the
 * same tree, and only once that read has succeeded.
 */
#include "backup/backup_document.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup_open.h"
#include "backup/device_profile.h"
#include "json/json_text.h"
#include "json/json_values.h"
#include "proto/json_read.h"
#include "util/text.h"

namespace vantrel::backup {

namespace {

constexpr std::string_view kBase64Prefix = "base64:";

// The pointer borrows from `object`, so it is good only while that tree lives unchanged. A key
// given as JSON null still yields a pointer, not nullptr: `owner: null` counts as present.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The first key when it is present, else the second.
const Json* member_or(const Json& object, std::string_view key, std::string_view other) {
    // Presence decides, not content: `owner_short: null` hides a filled `ownerShort`.
    if (const Json* v = member(object, key)) return v;
    return member(object, other);
}

// A list whose every element the reader takes; any failure empties it.
template <class T, class Reader>
std::vector<T> read_list(const Json* value, Reader reader) {
    std::vector<T> out;
    if (!value || !value->is_array()) return out;
    for (const Json& element : *value) {
        auto record = reader(element);
        // Elements already read are dropped too: a bad third channel leaves no channels rather
        // than the first two, so a partial list never passes for a whole one.
        if (!record) return {};
        out.push_back(std::move(*record));
    }
    return out;
}

// The role is held as a plain number, so any value besides these two, unknown ones included,
// counts as inactive.
bool active(const proto::Channel& channel) {
    return channel.role == static_cast<std::int32_t>(proto::Channel::Role::PRIMARY) ||
           channel.role == static_cast<std::int32_t>(proto::Channel::Role::SECONDARY);
}

// Returns no Result because nothing here fails: what can't be read is left out of the profile.
proto::DeviceProfile read_own_backup(const Json& document) {
    radio::RadioInfo picture;
    picture.config = read_list<proto::Config>(member(document, "config"), proto::config_from_json);
    picture.module_config = read_list<proto::ModuleConfig>(member(document, "moduleConfig"),
                                                           proto::module_config_from_json);
    picture.channels =
        read_list<proto::Channel>(member(document, "channels"), proto::channel_from_json);
    proto::DeviceProfile profile = build_channel_set(picture, std::nullopt, std::nullopt);
    // A link without any channel settings can't be decoded, so restoring it would fail as a
    // whole: a backup without active channels leaves the destination's channels alone.
    if (std::none_of(picture.channels.begin(), picture.channels.end(), active))
        profile.channel_url.reset();

    const Json* owner = member(document, "owner");
    // A missing owner goes to the reader as JSON null. An empty name is not copied, so it can't
    // stand in the profile as a name to restore.
    if (auto user = proto::user_from_json(owner ? *owner : Json(nullptr))) {
        if (!user->long_name.empty()) profile.long_name = user->long_name;
        if (!user->short_name.empty()) profile.short_name = user->short_name;
    }
    return profile;
}

// A coordinate in degrees or metres; 0 when missing, not a number or not finite.
double coordinate(const Json& location, std::string_view key) {
    const Json* v = member(location, key);
    if (!v || !v->is_number()) return 0.0;
    const double d = v->get<double>();
    return std::isfinite(d) ? d : 0.0;
}

// The limits are tested before the cast because converting an out-of-range double is undefined.
// 300 degrees times 1e7 is 3000000000, which becomes 2147483647; an infinite product is caught the
// same way. NaN would pass both tests, so callers must keep it out, as `coordinate` does.
std::int32_t saturate_i32(double value) {
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

// Whether `document` holds any key that a configure document is read by; one without is some
// other program's file.
bool has_configure_key(const Json& document) {
    constexpr std::string_view kKeys[] = {
        "owner",           "owner_short", "ownerShort", "channel_url", "channelUrl",
        "canned_messages", "ringtone",    "location",   "config",      "module_config"};
    return std::any_of(std::begin(kKeys), std::end(kKeys),
                       [&](std::string_view key) { return member(document, key) != nullptr; });
}

Result<proto::DeviceProfile> read_configure_document(const Json& document) {
    proto::DeviceProfile profile;
    profile.long_name = trimmed_text(member(document, "owner"));
    profile.short_name = trimmed_text(member_or(document, "owner_short", "ownerShort"));
    profile.channel_url = trimmed_text(member_or(document, "channel_url", "channelUrl"));
    profile.canned_messages = trimmed_text(member(document, "canned_messages"));
    profile.ringtone = trimmed_text(member(document, "ringtone"));

    const Json* location = member(document, "location");
    // A named null value gives the reference something to bind to when there is no location; each
    // coordinate then reads as 0.
    const Json none;
    const Json& place = location ? *location : none;
    const double lat = coordinate(place, "lat");
    const double lon = coordinate(place, "lon");
    const double alt = coordinate(place, "alt");
    // All three at zero means no position was given. One non-zero value is enough: an altitude of
    // 12 alone sets a position at latitude 0, longitude 0.
    if (lat != 0.0 || lon != 0.0 || alt != 0.0) {
        auto& position = profile.fixed_position.emplace();
        // Degrees become whole units of 1e-7 degree. Rounding matters because a product can land
        // just under the intended integer, and a bare cast would lose one unit.
        position.latitude_i = saturate_i32(std::round(lat * 1e7));
        position.longitude_i = saturate_i32(std::round(lon * 1e7));
        // The fraction is cut toward zero: 12.9 gives 12 and -3.7 gives -3.
        position.altitude = saturate_i32(std::trunc(alt));
    }

    if (const Json* config = member(document, "config")) {
        auto read = local_config_from_json(*config);
        if (!read) return prefixed("config: ", read);
        profile.config = std::move(*read);
    }
    if (const Json* modules = member(document, "module_config")) {
        auto read = local_module_config_from_json(*modules);
        if (!read) return prefixed("module_config: ", read);
        profile.module_config = std::move(*read);
    }
    return profile;
}

}  // namespace

void strip_base64_prefixes(Json& document) {
    // An explicit stack keeps deep nesting off the call stack. The stored pointers stay valid
    // because only the contents of strings change, never the size of a container.
    std::vector<Json*> pending{&document};
    while (!pending.empty()) {
        Json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            auto& text = v->get_ref<std::string&>();
            // Only one prefix goes: "base64:base64:AA" becomes "base64:AA".
            if (text.starts_with(kBase64Prefix)) text.erase(0, kBase64Prefix.size());
        } else if (v->is_object() || v->is_array()) {
            for (Json& child : *v) pending.push_back(&child);
        }
    }
}

std::optional<std::string> trimmed_text(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) {
        const std::string_view text = trim(value->get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }
    if (value->is_number()) {
        // YAML can spell .nan and .inf, which JSON has no number for, so they count as absent.
        if (value->is_number_float() && !std::isfinite(value->get<double>())) return std::nullopt;
        // An unquoted owner of 1234 thus becomes the name "1234".
        return json::json_to_text(*value);
    }
    return std::nullopt;
}

// An enumeration number our tables lack is kept: the program's own exports of a newer radio
// write such a number as the number.
Result<proto::LocalConfig> local_config_from_json(const Json& value) {
    return proto::read_json_as<proto::LocalConfig>(value, proto::ReadTexts::Settings, nullptr,
                                                   proto::EnumNumbers::any);
}

Result<proto::LocalModuleConfig> local_module_config_from_json(const Json& value) {
    return proto::read_json_as<proto::LocalModuleConfig>(value, proto::ReadTexts::Settings, nullptr,
                                                         proto::EnumNumbers::any);
}

Json named_fields(const Json& tree) {
    Json out = Json::object();
    if (!tree.is_object()) return out;
    // Lists count as leaves: {"lora": {"hop_limit": 3}} gives {"lora": {"hopLimit": true}}. An
    // empty object stays an empty object.
    for (const auto& [key, value] : tree.items())
        out[json::snake_to_camel(key)] = value.is_object() ? named_fields(value) : Json(true);
    return out;
}

Result<proto::DeviceProfile> read_backup_document(Json document, Json* named) {
    // Cleared before any return, so a failed read leaves null rather than an earlier call's names.
    if (named) *named = nullptr;
    strip_base64_prefixes(document);
    const Json* format = member(document, "format");
    // This test must precede the key check, since an own backup may also hold "config" and
    // "owner". A "format" of another value or type falls through to the configure route.
    if (format && format->is_string() && format->get_ref<const std::string&>() == kOwnBackupFormat)
        return read_own_backup(document);
    if (!has_configure_key(document)) return fail(std::string(kUnrecognisedFileText));
    auto profile = VANTREL_TRY_VALUE(read_configure_document(document));
    // Both sections are present even when the document lacks them, as empty objects, so a
    // configure document is told from an own backup's null.
    if (named) {
        const Json* config = member(document, "config");
        const Json* modules = member(document, "module_config");
        *named = Json{{"config", config ? named_fields(*config) : Json::object()},
                      {"moduleConfig", modules ? named_fields(*modules) : Json::object()}};
    }
    return profile;
}

}  // namespace vantrel::backup
