/*
 * Remembers hardware model and build environment per USB device in a JSON file. A read goes from
 * bytes through parsing to a check of each entry, and one bad entry rejects the whole file. The
 * discovery's load turns such a failure into an empty map, while a store hands it on, since saving
 * over an unreadable file would leave only the new entry. A store rewrites the full file under a
 * process-wide mutex; a load takes no lock.
 */
#include "discovery/known_boards.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "json/json_parse.h"
#include "json/json_text.h"
#include "log/log.h"
#include "vault/files.h"

namespace vantrel::discovery {

namespace fs = std::filesystem;

namespace {

const vantrel::log::Target known_boards_log{"vantrel_zozi_lib::discovery"};

// One board as the file holds it: {"hwModel": .., "pioEnv": ..} or ["hwModel", "pioEnv"].
std::optional<KnownBoard> board_from(const nlohmann::json& v) {
    if (v.is_array()) {
        // Exactly two strings: ["a"], ["a", "b", "c"] and ["a", 1] all give nothing.
        if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
        return KnownBoard{v[0].get<std::string>(), v[1].get<std::string>()};
    }
    if (!v.is_object()) return std::nullopt;
    const auto hw = v.find("hwModel");
    const auto pio = v.find("pioEnv");
    if (hw == v.end() || pio == v.end() || !hw->is_string() || !pio->is_string())
        return std::nullopt;
    return KnownBoard{hw->get<std::string>(), pio->get<std::string>()};
}

std::mutex& known_boards_file_mutex() {
    // Built on first use, which the language makes thread-safe.
    static std::mutex m;
    return m;
}

}  // namespace

std::string board_key(const platform::UsbDetails& usb) {
    // A serial number stays with the device when it moves to another socket, so the location is
    // used only without one. Vid 0x10C4 with serial A1 gives "10c4:A1"; without a serial, pid
    // 0xEA60 at root 1, ports 2 and 3, gives "10c4:ea60@1-2.3".
    if (usb.serial && !usb.serial->empty()) return usb_id_text(usb.vid) + ":" + *usb.serial;
    return usb_id_text(usb.vid) + ":" + usb_id_text(usb.pid) + "@" +
           usb_location_text(usb).value_or("");
}

std::optional<fs::path> known_boards_path(const std::optional<fs::path>& data_folder) {
    if (!data_folder || data_folder->empty()) return std::nullopt;
    return *data_folder / kKnownBoardsFileName;
}

std::string known_boards_text(const KnownBoards& boards) {
    std::string out;
    json::JsonWriter w(out, json::JsonStyle::Indented);
    w.begin_object();
    for (const auto& [key, board] : boards) {
        w.key(key);
        w.begin_object();
        json::json_write_str_field(w, "hwModel", board.hwModel);
        json::json_write_str_field(w, "pioEnv", board.pioEnv);
        w.end_object();
    }
    w.end_object();
    return out;
}

Result<KnownBoards> parse_known_boards(std::string_view text) {
    const auto damaged = [](std::string cause) {
        return fail("The list of known boards is damaged.", std::move(cause));
    };
    json::ParseOptions options;
    // The parser settles repeated keys here, so the emplace below meets each key once and cannot
    // drop a later value.
    options.repeated_keys = json::RepeatedKeys::KeepLastAtTop;
    auto parsed = json::parse_json(text, options);
    if (!parsed) return damaged(parsed.message());
    if (!parsed->is_object()) return damaged("the top level is no object");
    KnownBoards boards;
    for (const auto& [key, value] : parsed->items()) {
        auto board = board_from(value);
        if (!board) return damaged("board `" + key + "` is no hwModel and pioEnv pair");
        boards.emplace(key, std::move(*board));
    }
    return boards;
}

Result<KnownBoards> read_known_boards(const fs::path& path) {
    std::error_code size_error;
    const auto size = fs::file_size(path, size_error);
    // A failed size query is no error yet, because an absent file causes one too; the read below
    // tells absent from unreadable.
    if (!size_error && size > kMaxKnownBoardsBytes)
        return fail("The list of known boards is larger than 4 MiB and was not read.",
                    path.string());
    auto bytes = vault::read_whole_file(path, kMaxKnownBoardsBytes);
    if (!bytes) return fail("The list of known boards could not be read.", bytes.error().message);
    // The outer result carries a failed read, the inner optional an absent file.
    if (!*bytes) return KnownBoards{};
    const auto& b = **bytes;
    auto boards =
        parse_known_boards(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!boards)
        return Error{boards.message(), path.string() + ": " + boards.error().cause, boards.kind()};
    return boards;
}

KnownBoards load_known_boards(const std::optional<fs::path>& path) {
    if (!path) return {};
    auto boards = read_known_boards(*path);
    if (!boards) {
        known_boards_log.error("{} ({})", boards.message(), boards.error().cause);
        return {};
    }
    return std::move(*boards);
}

Status store_known_board(const fs::path& path, const std::string& key, const KnownBoard& board) {
    // Held from the read to the replacement. If it were released between them, two threads could
    // start from the same map and the second write would drop the first one's key.
    std::lock_guard lock(known_boards_file_mutex());
    auto read = read_known_boards(path);
    if (!read) return prefixed("", read, " It is left as it is; the board is not saved.");
    KnownBoards boards = std::move(*read);
    boards.insert_or_assign(key, board);
    // A bare file name has no parent, so there is no folder to create.
    if (path.has_parent_path()) VANTREL_TRY(vault::create_private_folders(path.parent_path()));
    const std::string text = known_boards_text(boards);
    fs::path temporary = path;
    // Appends to the file name without a separator, so the temporary lies in the same folder as
    // the target.
    temporary += ".tmp";
    return vault::replace_file(
        path, temporary,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vantrel::discovery
