// The firmware state: where the catalogue and the release server are, the firmware folder that
// holds downloads and the catalogue's cache files, and the folder of shipped resources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "util/result.h"

namespace vantrel::firmware {

// Each an absolute URL without a trailing slash.
struct FirmwareEndpoints {
    std::string firmware_api_base = "https://api.meshtastic.org";
    std::string release_server_base = "https://meshtastic.github.io/firmware";
};

struct Firmware {
    FirmwareEndpoints endpoints;
    // The firmware folder; empty when no folder of ours could be named (every download and
    // cache access then fails with a sentence saying so).
    std::filesystem::path folder;
    // Where the shipped "device-hardware.json" lies; empty for none.
    std::filesystem::path resources;
    http::HttpTiming timing;
    // The largest release file a download may hold.
    std::uint64_t max_file_bytes = std::uint64_t{64} << 20;
    // The largest firmware file a person may choose.
    std::uint64_t max_chosen_file_bytes = std::uint64_t{512} << 20;
};

// Bounds on what a download or a chosen file may make us hold.
inline constexpr std::uint64_t kMaxCatalogueBytes = std::uint64_t{16} << 20;

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The firmware folder: "firmware" in the application's data folder; without one, in
// $XDG_CACHE_HOME/vantrel (or ~/.cache/vantrel); without either, in a folder of this user's
// own (mode 0700, no link) under the system's temporary folder. Empty when none can be had.
std::filesystem::path resolve_firmware_folder(const std::optional<std::filesystem::path>& data_dir,
                                              const EnvLookup& env);

// "resources" beside the running executable, where the shipped files lie; empty when the
// executable can't be found.
std::filesystem::path shipped_resources_folder();

// The firmware folder, created (0700) when missing; a sentence when there is none.
Result<std::filesystem::path> firmware_cache_dir(const Firmware& fw);

// The text as one plain path component (no separator, NUL, control character, drive prefix,
// "." or ".."); `what` names it in the refusal: "The board name "a/b" can't be used".
Status check_path_component(std::string_view text, std::string_view what);

// Each byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view segment);

// The version with every leading lower-case "v" removed.
std::string_view trim_version(std::string_view version);

// A trimmed release version as the release list writes them ("2.7.15", "2.7.15.567b8ea",
// "2.8.0-alpha"): a digit first, then ASCII letters, digits, ".", "-" and "_", at most 48
// bytes. The empty text is refused like any other that isn't a version.
Status check_version_text(std::string_view version);

}  // namespace vantrel::firmware
