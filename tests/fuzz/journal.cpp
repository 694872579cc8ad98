// The history's journal as the open meets it: an image, then a journal of a few saves (what each
// save changes is read from the input), then its tail as a power cut or a crash may leave it:
// cut, zero-filled past the cut, other bytes after it, or one byte changed. The open then
// refuses the history or holds exactly the rows of the first saves, in order, and its database
// checks; a tail that is only cut, zero-filled or followed by other bytes opens, with every
// save whose record lies wholly before what changed.
//
// Input: a byte for the number of saves (1 to 6); three bytes per save (what it does, a row, a
// value); then the tail: its kind (cut, zeros, bytes after it, a changed byte), a 2-byte place
// (taken modulo the journal's length), a 2-byte length of zeros, and the bytes put after it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "history_fuzz.h"
#include "runtime/clock.h"
#include "store/records.h"
#include "store/store.h"
#include "vault/journal.h"
#include "vault/sealed.h"
#include "vault/storage.h"

namespace {

using namespace vantrel;

constexpr std::uint32_t kNode = 0x0000abcd;

std::string saved_rows(store::Store& store) {
    std::string out;
    auto conn = store.lock();
    for (const char* sql :
         {"SELECT group_concat(id || ':' || text || ':' || status, '|') FROM messages",
          "SELECT group_concat(num || ':' || info, '|') FROM nodes",
          "SELECT group_concat(rowid || ':' || time, '|') FROM positions",
          "SELECT group_concat(id || ':' || folded, '|') FROM message_search"}) {
        auto stmt = conn->prepare(sql);
        if (!stmt || !stmt->step().value_or(false)) fuzz::fault(std::string("no rows: ") + sql);
        out += stmt->column_optional_text(0).value_or(std::nullopt).value_or("") + "\n";
    }
    return out;
}

// One save's change, from three input bytes.
void change(store::Store& store, std::uint8_t what, std::uint8_t row, std::uint8_t value,
            std::uint32_t& packet) {
    auto conn = store.lock();
    // Appended rather than `"t" + std::to_string(value)`, which g++ 12 at -O3 takes for an
    // overflowing copy (-Wstringop-overflow, a false positive).
    std::string text = "t";
    text += std::to_string(value);
    switch (what % 5) {
        case 0:
            (void)conn->run(
                "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, "
                "outgoing, status) VALUES ('ch:0', ?1, 5, 4294967295, 0, ?2, ?3, 0, 'received')",
                static_cast<std::int64_t>(++packet), text, static_cast<std::int64_t>(value));
            break;
        case 1:
            (void)conn->run("UPDATE messages SET text = ?2, status = 'read' WHERE id = ?1",
                            static_cast<std::int64_t>(row % 8), text);
            break;
        case 2:
            (void)conn->run("DELETE FROM messages WHERE id = ?1",
                            static_cast<std::int64_t>(row % 8));
            break;
        case 3:
            (void)conn->run(
                "INSERT OR REPLACE INTO nodes(num, info, first_seen, last_heard) VALUES "
                "(?1, ?2, 1, ?3)",
                static_cast<std::int64_t>(row % 4), "{\"snr\":" + std::to_string(value) + "}",
                static_cast<std::int64_t>(value));
            break;
        default:
            (void)conn->run("INSERT INTO positions VALUES (?1, ?2, 1.0, 2.0, NULL, NULL)",
                            static_cast<std::int64_t>(row % 4), static_cast<std::int64_t>(value));
            if (value % 3 == 0)
                (void)conn->run("DELETE FROM positions WHERE rowid = ?1",
                                static_cast<std::int64_t>(row % 8));
            break;
    }
    // Every save holds something: a message the history keeps.
    (void)conn->run(
        "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, "
        "status) VALUES ('ch:1', ?1, 5, 4294967295, 1, 'kept', 0, 0, 'received')",
        static_cast<std::int64_t>(++packet));
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

VANTREL_FUZZ_TARGET(journal) {
    if (size < 1) return 0;
    const std::size_t saves = 1 + data[0] % 6;
    std::size_t at = 1;
    if (size < at + saves * 3 + 5) return 0;

    fuzz::TempFolder folder("journal");
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto storage = vault::storage_for_tests(folder.path, key);
    auto clock = std::make_shared<runtime::ManualClock>();
    const auto journal = folder.path / "radios" / "0000abcd.journal";

    // The states after the image and after each save, and where each save's record ends.
    std::vector<std::string> states;
    std::vector<std::uintmax_t> ends;
    {
        auto made = store::store_open(storage, kNode, clock);
        fuzz::check(made.ok(), "a new history didn't open");
        auto& live = **made;
        std::uint32_t packet = 0;
        change(live, 0, 0, 0, packet);
        live.mark_dirty();
        fuzz::check(store::store_save_whole(live).ok(), "the image wasn't written");
        states.push_back(saved_rows(live));
        ends.push_back(0);
        for (std::size_t i = 0; i < saves; ++i, at += 3) {
            change(live, data[at], data[at + 1], data[at + 2], packet);
            live.mark_dirty();
            fuzz::check(store::store_persist(live).ok(), "a save failed");
            states.push_back(saved_rows(live));
            ends.push_back(std::filesystem::file_size(journal));
        }
        live.discard();
    }

    std::string bytes = read_all(journal);
    const std::uint8_t kind = data[at] % 4;
    const std::size_t place =
        (data[at + 1] | (std::size_t{data[at + 2]} << 8)) % (bytes.size() + 1);
    const std::size_t zeros = data[at + 3] | (std::size_t{data[at + 4]} << 8);
    const std::string after(reinterpret_cast<const char*>(data + at + 5), size - at - 5);
    std::size_t first_changed = place;
    switch (kind) {
        case 0:
            bytes.resize(place);
            break;
        case 1:
            bytes.resize(place);
            bytes.append(zeros, '\0');
            break;
        case 2:
            first_changed = bytes.size();
            bytes += after;
            break;
        default:
            if (place == bytes.size()) return 0;
            bytes[place] = static_cast<char>(bytes[place] ^ (after.empty() ? 1 : after[0] | 1));
            break;
    }
    {
        std::ofstream out(journal, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    auto reopened = store::store_open(storage, kNode, clock);
    if (kind != 3)
        fuzz::check(reopened.ok(), "a torn tail refused the history: " +
                                       (reopened ? std::string() : reopened.message()));
    if (!reopened) return 0;
    auto& store = **reopened;
    store.discard();
    fuzz::check(fuzz::integrity(store) == "ok", "the database doesn't check");
    const std::string rows = saved_rows(store);
    std::size_t held = states.size();
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i] == rows) held = i;
    fuzz::check(held < states.size(), "the history opened with rows no run of saves left");
    if (kind != 3) {
        std::size_t whole = 0;
        for (std::size_t i = 0; i < ends.size(); ++i)
            if (ends[i] <= first_changed) whole = i;
        fuzz::check(states[held] == states[whole],
                    "a torn tail lost a save whose record was whole");
    }
    return 0;
}
