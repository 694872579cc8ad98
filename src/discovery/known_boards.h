// The boards learnt from radios that answered: hardware model and build environment per USB
// device, kept across runs in known-boards.json in the data folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/usb_table.h"
#include "util/result.h"

namespace vantrel::discovery {

struct KnownBoard {
    std::string hwModel;
    std::string pioEnv;
    friend bool operator==(const KnownBoard&, const KnownBoard&) = default;
};

// Ordered by key in byte order.
using KnownBoards = std::map<std::string, KnownBoard>;

inline constexpr std::string_view kKnownBoardsFileName = "known-boards.json";
inline constexpr std::size_t kMaxKnownBoardsBytes = 4u << 20;

// vid ":" serial when the serial number is present and not empty, else vid ":" pid "@" and the
// location text (nothing without one).
std::string board_key(const platform::UsbDetails& usb);

std::optional<std::filesystem::path> known_boards_path(
    const std::optional<std::filesystem::path>& data_folder);

// The file's text: indented by two spaces, "hwModel" before "pioEnv", "{}" when empty, no
// final line break.
std::string known_boards_text(const KnownBoards& boards);

// One object; each value an object with string members "hwModel" and "pioEnv" (others
// ignored, no member repeated) or an array of exactly those two strings. A later key replaces
// an earlier one. Strict JSON: a byte-order mark or anything after the object is an error.
Result<KnownBoards> parse_known_boards(std::string_view text);

// The file's map: empty when the file is absent; an error when it cannot be read, is larger
// than kMaxKnownBoardsBytes or is damaged.
Result<KnownBoards> read_known_boards(const std::filesystem::path& path);

// The file's map for the discovery; no path, an absent file or a failed read (logged) give an
// empty map.
KnownBoards load_known_boards(const std::optional<std::filesystem::path>& path);

// Re-reads the file, sets `key` to `board` and replaces the file through a flushed temporary
// sibling, creating the folder when needed. A file that is there but cannot be read is left
// as it is and the store fails, so no learnt board is lost to a bad read. Updates from all
// threads are serialised, so concurrent learners never lose each other's entries.
Status store_known_board(const std::filesystem::path& path, const std::string& key,
                         const KnownBoard& board);

}  // namespace vantrel::discovery
