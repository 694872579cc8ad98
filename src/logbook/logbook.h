// The logbook: the radio's console lines (and lines the page adds) kept in memory and written
// by a periodic task as a rolling series of sealed files "logs/<start ms>.vault" in the
// storage folder, one JSON line per logbook line; listing, reading, deleting and pruning them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"
#include "util/time_units.h"

namespace vantrel::vault {
class Storage;
}

namespace vantrel::logbook {

struct LogbookTiming {
    std::chrono::milliseconds flush_period{5000};       // the first tick fires at once
    std::int64_t file_span_ms = 600'000;                // rotation once now - start exceeds it
    std::uint32_t prune_every = 720;                    // ticks, counted from the first
    std::int64_t default_retention_ms = 2'592'000'000;  // 30 days, without `retentionDays`
};

inline constexpr char kLogsFolder[] = "logs";
// Beside the folder: the names of files in it that a deletion couldn't remove.
inline constexpr char kUndeletedFile[] = "logs-undeleted";

struct Line {
    std::int64_t t = 0;  // ms since the Unix epoch
    std::string source;
    std::string text;

    friend bool operator==(const Line&, const Line&) = default;
};

// The unlocked storage, or the text of why there is none (the mesh state's storage holder).
using StorageSource = std::function<Result<std::shared_ptr<vault::Storage>>()>;

// Always held by shared pointer; the periodic task keeps only a weak one.
struct Logbook {
    Logbook(StorageSource storage, std::shared_ptr<runtime::Clock> clock,
            LogbookTiming timing = {});
    // Writes what is buffered one last time; the result is dropped.
    ~Logbook();
    Logbook(const Logbook&) = delete;
    Logbook& operator=(const Logbook&) = delete;

    const StorageSource storage;
    const std::shared_ptr<runtime::Clock> clock;
    const LogbookTiming timing;

    // One flush at a time, so an older snapshot never lands over a newer one, and no deletion
    // while one is under way. Taken before `mutex`, and held across the file work (appends
    // never wait for it).
    std::mutex flush_mutex;

    std::mutex mutex;          // held only while the buffer is changed or rendered
    std::vector<Line> buffer;  // every line of the current file
    std::int64_t start = 0;    // the first line's time: names the current file
    bool dirty = false;        // lines not yet in a successful write
};

struct LogChunk {
    std::int64_t id = 0;
    std::int64_t start = 0;
    std::uint64_t bytes = 0;  // the sealed size on disk

    friend bool operator==(const LogChunk&, const LogChunk&) = default;
};

struct LogbookStatus {
    bool enabled = false;
    std::vector<LogChunk> chunks;  // newest first
    std::optional<std::string> error;
};

// Appends one line when logs are kept (the `keepLogs` setting on, the storage unlocked);
// otherwise drops it. Never fails.
void logbook_append(Logbook& logbook, std::string_view source, std::string_view text);
// What one call of the page may add: the page keeps at most 5000 lines itself.
inline constexpr std::size_t kMaxAddedLines = 5000;
inline constexpr std::size_t kMaxAddedBytes = std::size_t{1} << 20;  // sources and texts
// Appends [source, text] pairs in order, or refuses the whole call, adding nothing, when it
// carries more lines or bytes than the bounds above.
Status logbook_add_lines(Logbook& logbook,
                         const std::vector<std::pair<std::string, std::string>>& lines);
// Writes the current file when something is new. A failed write leaves every buffered line in
// the buffer, still to be written, so the next flush carries it.
Status logbook_flush(Logbook& logbook);
Result<std::vector<LogChunk>> logbook_list_files(Logbook& logbook);
// Flushes, then reads the file of `id`: every line that parses, in file order; an absent file
// gives none.
Result<std::vector<Line>> logbook_read(Logbook& logbook, std::int64_t id);
// One file, or (without an id) the whole "logs" folder. A file that can't be removed fails the
// call with its name (and those of the others that stay); such files are noted, left out of the
// list and read as absent from then on, and removed again at every prune (the first tick of a
// start among them).
Status logbook_delete_files(Logbook& logbook, std::optional<std::int64_t> id);
// Removes again what a deletion left behind; what still stays stays noted.
void logbook_retry_deletions(Logbook& logbook);
// Switching off writes what is buffered first; a failed write leaves the setting as it was.
Status logbook_set_enabled(Logbook& logbook, bool on);
LogbookStatus logbook_status_snapshot(Logbook& logbook);
// Removes again what a deletion left behind, then deletes the files whose lines all lie before
// the retention limit.
void logbook_prune(Logbook& logbook);

// {"t":…,"source":…,"text":…} with no white space.
std::string line_json(const Line& line);
// A line of a logbook file: white space around the object, unknown keys ignored, the three
// keys required, "t" an integer.
std::optional<Line> parse_line(std::string_view text);
JsonText lines_json(const std::vector<Line>& lines);
JsonText logbook_status_json(const LogbookStatus& status);

// The periodic task: a flush every period, a prune on the first tick and every
// `prune_every` ticks after it; ends at the first tick after the logbook is gone.
runtime::Task<void> logbook_task(std::weak_ptr<Logbook> logbook);
void spawn_logbook_task(const std::shared_ptr<Logbook>& logbook, runtime::Executor executor);

}  // namespace vantrel::logbook
