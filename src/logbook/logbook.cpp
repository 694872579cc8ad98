/*
 * Keeps console lines in memory, writes them out as sealed files, and lists, reads, deletes and
 * expires those files. logbook_append fills the buffer; logbook_flush renders the whole buffer as
 * JSON lines, rewrites the file named after the buffer's start time, and drops the written lines
 * once that file's time span has passed. logbook_task drives flushing and pruning, while reading
 * and switching off flush first. Flushes and deletions share `flush_mutex`, taken before `mutex`,
 * so appends don't wait for file work. Names a deletion couldn't remove go to a side list that
 * listing, reading and pruning consult.
 */
#include "logbook/logbook.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "json/json_integer.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "util/int_text.h"
#include "util/secure.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"
#include "vault/sealed.h"
#include "vault/settings.h"
#include "vault/storage.h"

namespace vantrel::logbook {

namespace fs = std::filesystem;

namespace {

const log::Target logbook_log{"vantrel_zozi_lib::logbook"};

// file_of appends this suffix and file_id requires it, so both follow when it changes; files
// already written under another suffix would no longer be listed.
constexpr std::string_view kFileSuffix = ".vault";
constexpr std::uint64_t kMaxUndeletedBytes = std::uint64_t{1} << 20;
constexpr std::size_t kMaxNamesTold = 20;

// A clock set before 1970 counts as 0, so neither line times nor the file names made from them go
// negative.
std::int64_t now_ms(const Logbook& logbook) {
    return std::max<std::int64_t>(0, logbook.clock->unix_ms());
}

fs::path logs_folder(const vault::Storage& storage) {
    return vault::storage_folder(storage) / kLogsFolder;
}

fs::path file_of(const vault::Storage& storage, std::int64_t id) {
    return logs_folder(storage) / (std::to_string(id) + std::string(kFileSuffix));
}

// Frees a text buffer after zeroing all of it.
void wipe_text(std::string& text) noexcept {
    // The whole capacity is zeroed, not just size(): after a clear() the old bytes still lie
    // beyond the end. The swap then hands the buffer to a temporary, which frees it.
    secure_zero(text.data(), text.capacity());
    std::string().swap(text);
}

// The one place that sets a line's JSON shape, for the files as well as for the page. parse_line
// looks for the same three keys, so a renamed key would make lines already on disk unreadable.
void write_line(json::JsonWriter& w, const Line& line) {
    w.begin_object();
    json::json_write_i64_field(w, "t", line.t);
    json::json_write_str_field(w, "source", line.source);
    json::json_write_str_field(w, "text", line.text);
    w.end_object();
}

// Appends the line's JSON and a line feed to `out`, through `scratch`, which is made large
// enough beforehand so it never leaves an unzeroed copy behind when it grows.
void render_line(const Line& line, std::string& scratch, SecureBytes& out) {
    // An escaped byte takes at most six bytes; the keys and the number fit in 64.
    const std::size_t need = 64 + 6 * (line.source.size() + line.text.size());
    // For a 5-byte source and a 20-byte text, need is 64 + 6 * 25 = 214. A smaller buffer is wiped
    // and replaced before writing, because a string that grows by itself frees its old copy
    // without zeroing it.
    if (scratch.capacity() < need) {
        wipe_text(scratch);
        scratch.reserve(need);
    }
    scratch.clear();
    json::JsonWriter w(scratch);
    write_line(w, line);
    out.insert(out.end(), scratch.begin(), scratch.end());
    out.push_back('\n');
}

// The number of a logbook file name: a signed decimal integer followed by ".vault".
std::optional<std::int64_t> file_id(std::string_view name) {
    // "1700000000000.vault" gives 1700000000000; "notes.vault" and "1700000000000.tmp" give
    // nothing, so stray files in the folder never show up as logbook files.
    if (!utf8::valid(name) || !name.ends_with(kFileSuffix)) return std::nullopt;
    auto id = parse_i64(name.substr(0, name.size() - kFileSuffix.size()));
    if (!id) return std::nullopt;
    return *id;
}

// The names of the files in "logs" that a deletion couldn't remove, one a line, kept beside the
// folder: they are left out of the list and read as absent, and removed again at every prune.
fs::path undeleted_file(const vault::Storage& storage) {
    return vault::storage_folder(storage) / kUndeletedFile;
}

std::set<std::string> read_undeleted(const vault::Storage& storage) {
    std::set<std::string> names;
    auto content = vault::read_whole_file(undeleted_file(storage), kMaxUndeletedBytes);
    // A failed read counts as an empty list: the files noted there are then shown again rather
    // than the caller failing.
    if (!content || !*content) return names;
    std::string_view rest(reinterpret_cast<const char*>((*content)->data()), (*content)->size());
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view name = rest.substr(0, end);
        // Only a plain name inside the folder is taken.
        if (!name.empty() && name.find('/') == std::string_view::npos && name != "." &&
            name != "..")
            names.emplace(name);
        // The last name may lack its line feed. Without this break, npos + 1 would wrap to 0,
        // nothing would be removed from `rest`, and the loop would never end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return names;
}

Status write_undeleted(const vault::Storage& storage, const std::set<std::string>& names) {
    const fs::path target = undeleted_file(storage);
    // An empty set is stored as no file at all. Removing a file that is already absent sets no
    // error, so clearing the list twice succeeds.
    if (names.empty()) {
        std::error_code ec;
        fs::remove(target, ec);
        if (ec) return vault::file_error(vault::FileAction::remove, ec.value(), target);
        return {};
    }
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return vault::replace_file(target, vault::with_extension(target, "tmp"), bytes);
}

// What one deletion couldn't remove: the names, and why the first one stayed.
struct Leftovers {
    std::set<std::string> names;
    int first_error = 0;
    fs::path first_path;

    // Removes the file or folder at `path`; an absent one is no failure.
    void remove(const fs::path& path) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (!ec || ec == std::errc::no_such_file_or_directory) return;
        // Tested before the insert below, so only the first failure sets the error and path that
        // report_leftovers puts at the head of its message.
        if (names.empty()) {
            first_error = ec.value();
            first_path = path;
        }
        names.insert(path.filename().string());
    }
};

// The failure of a deletion that left files behind, by name; they are noted to be removed
// again later and hidden meanwhile.
Status report_leftovers(const vault::Storage& storage, const Leftovers& left) {
    if (left.names.empty()) return {};
    std::string text =
        vault::file_error(vault::FileAction::remove, left.first_error, left.first_path).message;
    // A single leftover is already described by the file error above, so names are listed only
    // from two upwards.
    if (left.names.size() > 1) {
        text += fmt::format("; {} log files stay in all:", left.names.size());
        std::size_t listed = 0;
        for (const std::string& name : left.names) {
            // With 23 names, 20 are listed and the text ends in " and 3 more". The counter has
            // already gone up when the separator is chosen, so the first name follows a space and
            // the others a comma.
            if (listed++ == kMaxNamesTold) {
                text += fmt::format(" and {} more", left.names.size() - kMaxNamesTold);
                break;
            }
            text += (listed > 1 ? ", " : " ") + one_line(name);
        }
    }
    // The new names join those noted earlier, since write_undeleted replaces the whole list and
    // would otherwise forget them. The caller holds `flush_mutex`, which keeps
    // logbook_retry_deletions from rewriting the list in between.
    auto pending = read_undeleted(storage);
    pending.insert(left.names.begin(), left.names.end());
    const Status noted = write_undeleted(storage, pending);
    if (noted)
        text += ". They are hidden, and removing them is tried again at every start.";
    else
        text += ". Removing them again later couldn't be arranged either: " + noted.message();
    return fail(std::move(text));
}

}  // namespace

Logbook::Logbook(StorageSource storage_, std::shared_ptr<runtime::Clock> clock_,
                 LogbookTiming timing_)
    : storage(std::move(storage_)), clock(std::move(clock_)), timing(timing_) {}

// Runs when the last shared pointer goes. A destructor can't return the failure, so it is logged.
Logbook::~Logbook() {
    if (auto flushed = logbook_flush(*this); !flushed)
        logbook_log.warn("couldn't write the last console lines: {}", flushed.message());
}

std::string line_json(const Line& line) {
    std::string out;
    json::JsonWriter w(out);
    write_line(w, line);
    return out;
}

std::optional<Line> parse_line(std::string_view text) {
    auto parsed = json::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& v = *parsed;
    const auto t = v.find("t");
    const auto source = v.find("source");
    const auto body = v.find("text");
    if (t == v.end() || source == v.end() || body == v.end()) return std::nullopt;
    if (!source->is_string() || !body->is_string()) return std::nullopt;
    Line line;
    // Only an integer that fits 64 bits is taken as the time; otherwise the line is refused, and
    // logbook_read leaves it out.
    const auto when = json::read_json_integer<std::int64_t>(*t);
    if (!when.value) return std::nullopt;
    line.t = *when.value;
    line.source = source->get<std::string>();
    line.text = body->get<std::string>();
    return line;
}

JsonText lines_json(const std::vector<Line>& lines) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    for (const auto& line : lines) write_line(w, line);
    w.end_array();
    return JsonText{std::move(out)};
}

JsonText logbook_status_json(const LogbookStatus& status) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_bool_field(w, "enabled", status.enabled);
    w.key("chunks");
    w.begin_array();
    for (const auto& c : status.chunks) {
        w.begin_object();
        json::json_write_i64_field(w, "id", c.id);
        json::json_write_i64_field(w, "start", c.start);
        w.key("bytes");
        w.u64(c.bytes);
        w.end_object();
    }
    w.end_array();
    // The key is always written, with null when there is no error, so the page can rely on its
    // presence.
    w.key("error");
    if (status.error)
        w.string(*status.error);
    else
        w.null();
    w.end_object();
    return JsonText{std::move(out)};
}

// The storage, the setting and the key are checked on every call, so a change takes effect from
// the next line on. Dropped lines aren't reported to the caller.
void logbook_append(Logbook& logbook, std::string_view source, std::string_view text) {
    auto storage = logbook.storage();
    if (!storage) return;
    if (!vault::storage_keep_logs(**storage)) return;
    if (!(*storage)->has_key()) return;
    const std::int64_t now = now_ms(logbook);
    std::lock_guard lock(logbook.mutex);
    // The buffer is empty at the start, after a deletion that cleared it and after a rotation that
    // left nothing. The first line then names a new file by its time.
    if (logbook.buffer.empty()) logbook.start = now;
    logbook.buffer.push_back(Line{now, std::string(source), std::string(text)});
    logbook.dirty = true;
}

Status logbook_add_lines(Logbook& logbook,
                         const std::vector<std::pair<std::string, std::string>>& lines) {
    // Both bounds are checked before the first append, so a refused call leaves the buffer
    // untouched. Exactly 5000 lines still pass. The added lines get the time of this call, as the
    // pairs carry none.
    if (lines.size() > kMaxAddedLines)
        return fail(fmt::format("The logbook takes at most {} lines at a time.", kMaxAddedLines));
    std::size_t bytes = 0;
    for (const auto& [source, text] : lines) bytes += source.size() + text.size();
    if (bytes > kMaxAddedBytes)
        return fail(fmt::format("The logbook takes at most {} MiB of text at a time.",
                                kMaxAddedBytes >> 20));
    for (const auto& [source, text] : lines) logbook_append(logbook, source, text);
    return {};
}

// Writes the complete buffer each time, not just the new lines, so the current file is replaced by
// a longer version of itself until it rotates.
Status logbook_flush(Logbook& logbook) {
    std::lock_guard flushing(logbook.flush_mutex);
    SecureBytes text;
    std::string scratch;
    std::int64_t start = 0;
    std::size_t count = 0;
    bool rotate = false;
    {
        std::lock_guard lock(logbook.mutex);
        if (!logbook.dirty) return {};
        // Cleared before the write, not after: a line appended while the file is being written
        // sets it again, and the next flush picks that line up.
        logbook.dirty = false;
        for (const auto& line : logbook.buffer) render_line(line, scratch, text);
        start = logbook.start;
        count = logbook.buffer.size();
        // With a start of 1,000,000 and the default span of 600,000, a flush at 1,600,000 keeps
        // the file and one at 1,600,001 closes it. This line set is still written to the old file
        // first.
        rotate = now_ms(logbook) - start > logbook.timing.file_span_ms;
    }
    wipe_text(scratch);
    // The lambda catches the early returns of the TRY macros. Returning from logbook_flush itself
    // would skip wiping the rendered text and marking the buffer dirty again.
    const auto written = [&]() -> Status {
        auto storage = VANTREL_TRY_VALUE(logbook.storage());
        VANTREL_TRY(vault::create_private_folders(logs_folder(*storage)));
        return vault::write_sealed_file(*storage, file_of(*storage, start), text);
    }();
    wipe_buffer(std::move(text));

    // Locked a second time because the file work ran without it, and the buffer may have grown
    // since the snapshot.
    std::lock_guard lock(logbook.mutex);
    // A delete in the meantime emptied the buffer or started another file: nothing to keep.
    const bool same_file = logbook.start == start && logbook.buffer.size() >= count;
    if (!written) {
        // The lines stay, and are written again by the next flush.
        if (same_file && count > 0) logbook.dirty = true;
        return written;
    }
    // If 40 lines were written and the buffer now holds 43, the first 40 go and the other 3 stay,
    // still marked dirty by their own appends. A failed write never gets here, so no unwritten
    // line is dropped; the next flush finds the span exceeded again and rotates then.
    if (rotate && same_file) {
        // Lines appended during the write begin the next file.
        logbook.buffer.erase(logbook.buffer.begin(),
                             logbook.buffer.begin() + static_cast<std::ptrdiff_t>(count));
        if (!logbook.buffer.empty()) logbook.start = logbook.buffer.front().t;
    }
    return {};
}

Result<std::vector<LogChunk>> logbook_list_files(Logbook& logbook) {
    auto storage = VANTREL_TRY_VALUE(logbook.storage());
    std::vector<LogChunk> chunks;
    std::error_code ec;
    fs::directory_iterator it(logs_folder(*storage), ec);
    // A folder that can't be opened, such as one not created yet, counts as having no files.
    if (ec) return chunks;
    const auto undeleted = read_undeleted(*storage);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto id = file_id(it->path().filename().native());
        if (!id || undeleted.contains(it->path().filename().string())) continue;
        std::error_code size_ec;
        const std::uintmax_t bytes = it->file_size(size_ec);
        // The number in the name serves as both id and start time. A file whose size can't be read
        // is still listed, with 0 bytes.
        chunks.push_back(LogChunk{*id, *id, size_ec ? 0 : static_cast<std::uint64_t>(bytes)});
    }
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const LogChunk& a, const LogChunk& b) { return a.start > b.start; });
    return chunks;
}

Result<std::vector<Line>> logbook_read(Logbook& logbook, std::int64_t id) {
    // Brings buffered lines to disk first, so the current file is read complete. A failed flush
    // fails the read, whichever id was asked for.
    VANTREL_TRY(logbook_flush(logbook));
    auto storage = VANTREL_TRY_VALUE(logbook.storage());
    std::vector<Line> lines;
    // A file a deletion left behind is gone as far as the logbook tells.
    if (read_undeleted(*storage).contains(file_of(*storage, id).filename().string())) return lines;
    auto plain = VANTREL_TRY_VALUE(vault::read_sealed_file(*storage, file_of(*storage, id)));
    if (!plain) return lines;
    const std::string_view all(reinterpret_cast<const char*>(plain->data()), plain->size());
    std::size_t pos = 0;
    // For "a\nb" the pieces are [0,1) and [2,3), then pos is 4 and the loop ends. After a final
    // line feed, pos equals the size once more; end equals pos there, so no empty piece is parsed.
    while (pos <= all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        if (end > pos) {
            // Bad bytes are replaced instead of refused, so a damaged character doesn't by itself
            // lose its line. The copy is wiped after parsing, as it holds plain text.
            std::string piece = utf8::decode_lossy(all.substr(pos, end - pos));
            if (auto line = parse_line(piece)) lines.push_back(std::move(*line));
            wipe_text(piece);
        }
        pos = end + 1;
    }
    wipe_buffer(std::move(*plain));
    return lines;
}

Status logbook_delete_files(Logbook& logbook, std::optional<std::int64_t> id) {
    // A flush under way finishes first, so it can't bring a deleted file back.
    std::lock_guard flushing(logbook.flush_mutex);
    auto storage = VANTREL_TRY_VALUE(logbook.storage());
    Leftovers left;
    if (id) {
        left.remove(file_of(*storage, *id));
        std::lock_guard lock(logbook.mutex);
        // The id is the current file's, so its buffered lines go too; otherwise the next flush
        // would write them all back under the same name.
        if (logbook.start == *id) {
            logbook.buffer.clear();
            logbook.dirty = false;
        }
    } else {
        // Entry by entry, so that what stays is known by name.
        const fs::path folder = logs_folder(*storage);
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return vault::file_error(vault::FileAction::remove, ec.value(), folder);
        ec.clear();  // no folder: nothing to remove
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
            left.remove(it->path());
        if (ec) return vault::file_error(vault::FileAction::remove, ec.value(), folder);
        std::error_code ignored;
        // The folder goes only when nothing stayed in it. Failing here does no harm, and each
        // flush that writes calls create_private_folders before its file.
        if (left.names.empty()) fs::remove(folder, ignored);
        std::lock_guard lock(logbook.mutex);
        logbook.buffer.clear();
        logbook.dirty = false;
    }
    return report_leftovers(*storage, left);
}

Status logbook_set_enabled(Logbook& logbook, bool on) {
    // Flushed while the setting is still on. A line appended between this and the change below
    // isn't lost: logbook_flush doesn't look at the setting, so the periodic task still writes it.
    if (!on) VANTREL_TRY(logbook_flush(logbook));
    auto storage = VANTREL_TRY_VALUE(logbook.storage());
    return vault::storage_set_keep_logs(*storage, on);
}

LogbookStatus logbook_status_snapshot(Logbook& logbook) {
    auto chunks = logbook_list_files(logbook);
    // Listing fails only when there is no storage, and the reason is passed on as the error, with
    // logs shown as disabled.
    if (!chunks) return LogbookStatus{false, {}, chunks.message()};
    auto storage = logbook.storage();
    return LogbookStatus{storage && vault::storage_keep_logs(**storage), std::move(*chunks),
                         std::nullopt};
}

void logbook_retry_deletions(Logbook& logbook) {
    // Callers must not hold `flush_mutex`, since it can't be locked twice by one thread. Holding
    // it keeps a deletion from adding names between reading the list and rewriting it.
    std::lock_guard flushing(logbook.flush_mutex);
    auto storage = logbook.storage();
    if (!storage) return;
    const auto pending = read_undeleted(**storage);
    if (pending.empty()) return;
    std::set<std::string> still;
    for (const std::string& name : pending) {
        std::error_code ec;
        fs::remove_all(logs_folder(**storage) / name, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) still.insert(name);
    }
    if (still.empty()) {
        std::error_code ignored;
        fs::remove(logs_folder(**storage), ignored);  // only when empty
    }
    // Names whose files are gone drop out of the list here, which ends their hiding; an empty set
    // removes the list file.
    if (auto noted = write_undeleted(**storage, still); !noted)
        logbook_log.warn("couldn't note the log files still to remove: {}", noted.message());
    if (!still.empty()) logbook_log.warn("{} log files still couldn't be removed", still.size());
}

void logbook_prune(Logbook& logbook) {
    logbook_retry_deletions(logbook);
    auto storage = logbook.storage();
    if (!storage) return;
    const auto days = vault::storage_retention_days(**storage);
    const std::int64_t now = now_ms(logbook);
    // By default the limit is now - 2,592,000,000. The span is taken off as well, so a file goes
    // only when its start is before now - 2,592,600,000, when its last line should be past the
    // limit too.
    const std::int64_t cutoff = days ? now - static_cast<std::int64_t>(*days) * kDayMs
                                     : now - logbook.timing.default_retention_ms;
    auto chunks = logbook_list_files(logbook);
    if (!chunks) return;
    for (const auto& chunk : *chunks) {
        // start + span < cutoff, written so a huge number in a file name can't overflow.
        if (chunk.start >= cutoff - logbook.timing.file_span_ms) continue;
        // Asked for again for each file, so pruning stops as soon as the storage is no longer
        // available.
        auto again = logbook.storage();
        if (!again) return;
        std::error_code ec;
        // A failure is ignored: the file is still in the list and still too old, so the next prune
        // tries it again.
        fs::remove(file_of(**again, chunk.id), ec);
    }
}

// Holds a strong pointer only during a pass and none while sleeping, so the task doesn't keep the
// logbook alive. The clock is held separately because the sleep needs it even after the logbook is
// gone.
runtime::Task<void> logbook_task(std::weak_ptr<Logbook> weak) {
    std::shared_ptr<runtime::Clock> clock;
    std::chrono::milliseconds period{};
    std::uint32_t prune_every = 1;
    {
        auto logbook = weak.lock();
        if (!logbook) co_return;
        clock = logbook->clock;
        period = logbook->timing.flush_period;
        // At least 1, because it is the divisor of the tick count below.
        prune_every = std::max<std::uint32_t>(1, logbook->timing.prune_every);
    }
    std::uint32_t ticks = 0;
    // A failed write is retried every tick; the same failure is logged once.
    std::optional<std::string> warned;
    auto next = clock->now();
    for (;;) {
        if (next > clock->now()) co_await runtime::sleep_until(*clock, next);
        // Counted from the planned time, not from the end of the work, so ticks don't drift. If a
        // pass takes 12 s with a 5 s period, the ticks due at 5 s and 10 s follow at once without
        // sleeping.
        next += period;
        auto logbook = weak.lock();
        if (!logbook) co_return;
        auto flushed = logbook_flush(*logbook);
        if (!flushed) {
            if (warned != flushed.message())
                logbook_log.warn("couldn't save logs: {}", flushed.message());
            warned = flushed.message();
        } else {
            warned.reset();
        }
        // The count is tested before it goes up, so pruning runs at ticks 0, 720, 1440 and so on,
        // which is once an hour at the default 5 s period.
        if (ticks++ % prune_every == 0) logbook_prune(*logbook);
    }
}

// The shared pointer turns into a weak one in the call, so the spawned task doesn't own the
// logbook.
void spawn_logbook_task(const std::shared_ptr<Logbook>& logbook, runtime::Executor executor) {
    runtime::spawn(std::move(executor), logbook_task(logbook), "logbook");
}

}  // namespace vantrel::logbook
