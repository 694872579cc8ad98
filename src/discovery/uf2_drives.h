// UF2 bootloader drives: mounted volumes holding INFO_UF2.TXT, with the board model, the board
// id and a guess of the microcontroller family.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/usb_table.h"
#include "platform/volumes.h"

namespace vantrel::discovery {

struct Uf2Drive {
    std::string key;  // "uf2:" and the mount text
    std::string label;
    std::string boardId;
    std::string model;
    std::optional<std::string> mount;
    std::optional<std::string> blockDevice;
    BoardFamily family = BoardFamily::unknown;

    friend bool operator==(const Uf2Drive&, const Uf2Drive&) = default;
};

inline constexpr std::size_t kMaxInfoUf2Bytes = 64 * 1024;

// What INFO_UF2.TXT says: the last "Model:" and "Board-ID:" lines, trimmed.
struct Uf2Info {
    std::string model;
    std::string board_id;
    friend bool operator==(const Uf2Info&, const Uf2Info&) = default;
};
Uf2Info parse_info_uf2(std::string_view text);

// nrf52 for "nrf52", "nrfx" or "nrf5"; rp2040 for "rp2" or "raspberry"; esp32 for "esp32"; in
// that order, anywhere in the board id and file text, ignoring case.
BoardFamily uf2_family_guess(std::string_view board_id, std::string_view file_text);

// One entry per volume whose root holds a readable, valid UTF-8 INFO_UF2.TXT of at most
// kMaxInfoUf2Bytes, in volume order; a mount text seen before is skipped.
std::vector<Uf2Drive> scan_uf2_drives(const std::vector<platform::MountedVolume>& volumes);

using VolumeLister = std::function<Result<std::vector<platform::MountedVolume>>()>;
// Lists the volumes now (blocking); a failed listing gives no drives.
std::vector<Uf2Drive> scan_uf2_drives(const VolumeLister& lister);
std::vector<Uf2Drive> scan_uf2_drives();

}  // namespace vantrel::discovery
