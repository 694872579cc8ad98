#include "discovery/known_boards.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_text.h"
#include "vault/files.h"

namespace vantrel::discovery {

namespace fs = std::filesystem;

namespace {

std::string hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(v));
    return buf;
}

// A streaming reader of the file's shape, so a member repeated inside one board is caught
// (a value tree would keep only one of them).
class KnownBoardsReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    KnownBoards boards;

    bool null() override { return scalar(false, {}); }
    bool boolean(bool) override { return scalar(false, {}); }
    bool number_integer(number_integer_t) override { return scalar(false, {}); }
    bool number_unsigned(number_unsigned_t) override { return scalar(false, {}); }
    bool number_float(number_float_t, const string_t&) override { return scalar(false, {}); }
    bool string(string_t& s) override { return scalar(true, s); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (skip_ > 0) return enter_skipped();
        switch (level()) {
            case Level::Top:
                return push(Frame::Root);
            case Level::Boards:
                return push(Frame::BoardObject);
            case Level::BoardObject:
                return begin_skip();
            case Level::BoardArray:
                return false;
        }
        return false;
    }
    bool end_object() override {
        if (skip_ > 0) return leave_skipped();
        if (frames_.back() == Frame::BoardObject) {
            if (!hw_ || !pio_) return false;
            boards.insert_or_assign(board_key_, KnownBoard{*hw_, *pio_});
            reset_board();
        }
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (skip_ > 0) return enter_skipped();
        switch (level()) {
            case Level::Boards:
                return push(Frame::BoardArray);
            case Level::BoardObject:
                return begin_skip();
            default:
                return false;
        }
    }
    bool end_array() override {
        if (skip_ > 0) return leave_skipped();
        if (array_strings_.size() != 2) return false;
        boards.insert_or_assign(board_key_, KnownBoard{array_strings_[0], array_strings_[1]});
        reset_board();
        frames_.pop_back();
        return true;
    }
    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        if (level() == Level::Boards) {
            board_key_ = k;
            return true;
        }
        if (!members_.insert(k).second) return false;  // a member given twice
        member_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Frame { Root, BoardObject, BoardArray };
    enum class Level { Top, Boards, BoardObject, BoardArray };
    static constexpr std::size_t kMaxSkippedDepth = 64;

    Level level() const {
        if (frames_.empty()) return Level::Top;
        switch (frames_.back()) {
            case Frame::Root:
                return Level::Boards;
            case Frame::BoardObject:
                return Level::BoardObject;
            case Frame::BoardArray:
                return Level::BoardArray;
        }
        return Level::Top;
    }
    bool push(Frame f) {
        frames_.push_back(f);
        return true;
    }
    bool begin_skip() {
        if (member_ == "hwModel" || member_ == "pioEnv") return false;
        skip_ = 1;
        return true;
    }
    bool enter_skipped() { return ++skip_ <= kMaxSkippedDepth; }
    bool leave_skipped() {
        --skip_;
        return true;
    }
    bool scalar(bool is_string, const std::string& s) {
        if (skip_ > 0) return true;
        switch (level()) {
            case Level::BoardObject:
                if (member_ == "hwModel" || member_ == "pioEnv") {
                    if (!is_string) return false;
                    (member_ == "hwModel" ? hw_ : pio_) = s;
                }
                return true;
            case Level::BoardArray:
                if (!is_string || array_strings_.size() == 2) return false;
                array_strings_.push_back(s);
                return true;
            default:
                return false;  // a top level or a board that is no object or array
        }
    }
    void reset_board() {
        members_.clear();
        member_.clear();
        hw_.reset();
        pio_.reset();
        array_strings_.clear();
    }

    std::vector<Frame> frames_;
    std::size_t skip_ = 0;
    std::string board_key_;
    std::set<std::string> members_;
    std::string member_;
    std::optional<std::string> hw_, pio_;
    std::vector<std::string> array_strings_;
};

std::mutex& known_boards_file_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string board_key(const UsbInfo& usb) {
    if (usb.serial && !usb.serial->empty()) return hex4(usb.vid) + ":" + *usb.serial;
    return hex4(usb.vid) + ":" + hex4(usb.pid) + "@" + usb.location.value_or("");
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

KnownBoards parse_known_boards(std::string_view text) {
    KnownBoardsReader reader;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    // The reader sees the top level first; any value but an object stops it.
    if (!ok) return {};
    return std::move(reader.boards);
}

KnownBoards load_known_boards(const std::optional<fs::path>& path) {
    if (!path) return {};
    auto bytes = vault::read_whole_file(*path, kMaxKnownBoardsBytes);
    if (!bytes || !*bytes) return {};
    const auto& b = **bytes;
    return parse_known_boards(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Status store_known_board(const fs::path& path, const std::string& key, const KnownBoard& board) {
    std::lock_guard lock(known_boards_file_mutex());
    KnownBoards boards = load_known_boards(path);
    boards.insert_or_assign(key, board);
    if (path.has_parent_path()) {
        if (auto made = vault::create_private_folders(path.parent_path()); !made) return made;
    }
    const std::string text = known_boards_text(boards);
    fs::path temporary = path;
    temporary += ".tmp";
    return vault::replace_file(
        path, temporary,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vantrel::discovery
