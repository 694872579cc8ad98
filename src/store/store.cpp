#include "store/store.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <shared_mutex>
#include <system_error>

#include "log/log.h"
#include "runtime/clock.h"
#include "util/secure.h"
#include "util/text.h"
#include "util/time_units.h"
#include "vault/files.h"
#include "vault/sealed.h"
#include "vault/storage.h"

namespace vantrel::store {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY,
    conv TEXT NOT NULL,
    packet_id INTEGER NOT NULL,
    from_node INTEGER NOT NULL,
    to_node INTEGER NOT NULL,
    channel INTEGER NOT NULL,
    text TEXT NOT NULL,
    time INTEGER NOT NULL,
    outgoing INTEGER NOT NULL,
    status TEXT NOT NULL,
    error TEXT,
    snr REAL,
    rssi INTEGER,
    hops INTEGER,
    via_mqtt INTEGER NOT NULL DEFAULT 0,
    pki INTEGER NOT NULL DEFAULT 0,
    reply_id INTEGER NOT NULL DEFAULT 0,
    emoji INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS messages_conv ON messages(conv, id);
CREATE INDEX IF NOT EXISTS messages_packet ON messages(packet_id);
CREATE TABLE IF NOT EXISTS reads (
    conv TEXT PRIMARY KEY,
    last_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
    num INTEGER PRIMARY KEY,
    info TEXT NOT NULL,
    first_seen INTEGER NOT NULL,
    last_heard INTEGER NOT NULL,
    public_key TEXT,
    previous_key TEXT,
    key_changed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS positions (
    num INTEGER NOT NULL,
    time INTEGER NOT NULL,
    lat REAL NOT NULL,
    lon REAL NOT NULL,
    alt INTEGER,
    precision INTEGER
);
CREATE INDEX IF NOT EXISTS positions_num ON positions(num, time);
CREATE TABLE IF NOT EXISTS telemetry (
    num INTEGER NOT NULL,
    time INTEGER NOT NULL,
    data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS telemetry_num ON telemetry(num, time);
CREATE TABLE IF NOT EXISTS traceroutes (
    id INTEGER PRIMARY KEY,
    num INTEGER NOT NULL,
    time INTEGER NOT NULL,
    data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS waypoints (
    id INTEGER PRIMARY KEY,
    from_node INTEGER NOT NULL,
    channel INTEGER NOT NULL,
    data TEXT NOT NULL,
    updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS surveys (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    started INTEGER NOT NULL,
    ended INTEGER
);
CREATE TABLE IF NOT EXISTS survey_samples (
    survey INTEGER NOT NULL,
    time INTEGER NOT NULL,
    from_node INTEGER NOT NULL,
    snr REAL,
    rssi INTEGER,
    hops INTEGER,
    port INTEGER,
    seq INTEGER,
    lat REAL,
    lon REAL,
    alt REAL,
    accuracy REAL,
    source TEXT,
    distance REAL
);
CREATE INDEX IF NOT EXISTS survey_samples_survey ON survey_samples(survey, time);
CREATE TABLE IF NOT EXISTS deliveries (
    packet_id INTEGER PRIMARY KEY,
    from_node INTEGER NOT NULL,
    to_node INTEGER NOT NULL,
    channel INTEGER NOT NULL,
    port INTEGER NOT NULL,
    time INTEGER NOT NULL,
    hop_limit INTEGER NOT NULL,
    pki INTEGER NOT NULL,
    events TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS deliveries_to ON deliveries(to_node, time);
CREATE TABLE IF NOT EXISTS listening (
    id INTEGER PRIMARY KEY,
    start INTEGER NOT NULL,
    last INTEGER NOT NULL,
    open INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS receipts (
    packet_id INTEGER NOT NULL,
    from_node INTEGER NOT NULL,
    time INTEGER NOT NULL,
    port INTEGER NOT NULL,
    pki INTEGER NOT NULL,
    snr REAL,
    hops INTEGER,
    PRIMARY KEY (from_node, packet_id)
);
CREATE TABLE IF NOT EXISTS message_search (
    id INTEGER PRIMARY KEY,
    folded TEXT
);
CREATE TRIGGER IF NOT EXISTS message_search_insert AFTER INSERT ON messages WHEN NEW.emoji = 0
BEGIN
    INSERT OR REPLACE INTO message_search(id, folded) VALUES (NEW.id, fold_case(NEW.text));
END;
CREATE TRIGGER IF NOT EXISTS message_search_delete AFTER DELETE ON messages
BEGIN
    DELETE FROM message_search WHERE id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS message_search_update AFTER UPDATE OF text, emoji ON messages
BEGIN
    DELETE FROM message_search WHERE id = OLD.id;
    INSERT OR REPLACE INTO message_search(id, folded)
        SELECT NEW.id, fold_case(NEW.text) WHERE NEW.emoji = 0;
END;
)sql";

// The search table holds each message that isn't a reaction with its text case-folded once, so
// that a search compares folded texts without folding every row again; the triggers keep it
// with the messages. An image from before it gets it filled at its first open.
Result<bool> search_table_missing(sqlite::Database& db) {
    auto stmt = VANTREL_TRY_VALUE(
        db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'message_search'"));
    return !VANTREL_TRY_VALUE(stmt.step());
}

constexpr std::uint32_t kTicksPerPurge = 1800;  // once an hour at one tick every 2 s

const log::Target store_log{"vantrel_zozi_lib::store"};

// SQLite's allocator, for the image that the connection comes to own.
std::uint8_t* sqlite_allocate(std::size_t size) {
    return static_cast<std::uint8_t*>(sqlite3_malloc64(size));
}
void sqlite_free(std::uint8_t* memory) {
    sqlite3_free(memory);
}

// Hands the image decrypted in `buffer` to the connection as the whole of "main"; SQLite owns
// the buffer from here on and may grow it.
// (Its one failure, SQLite out of memory, frees the buffer unzeroed.)
Status deserialize_main(sqlite::Database& db, std::span<std::uint8_t> image) {
    const auto size = static_cast<sqlite3_int64>(image.size());
    // The tag's 16 bytes after the image are the buffer's too.
    const auto room = image.data() != nullptr ? size + 16 : 0;
    const int rc =
        sqlite3_deserialize(db.handle(), "main", image.data(), size, room,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc != SQLITE_OK) return db.last_error();
    return {};
}

// Seals the image of "main" straight from SQLite's buffer; the copy SQLite makes when the image
// is not in one buffer is zeroed.
Status seal_main(sqlite::Database& db, vault::SealedFileWriter& writer) {
    sqlite3_int64 size = 0;
    if (const unsigned char* view =
            sqlite3_serialize(db.handle(), "main", &size, SQLITE_SERIALIZE_NOCOPY)) {
        return writer.seal({view, static_cast<std::size_t>(size)});
    }
    unsigned char* copy = sqlite3_serialize(db.handle(), "main", &size, 0);
    if (copy == nullptr) return fail(sqlite3_errstr(SQLITE_NOMEM));
    Status sealed = writer.seal({copy, static_cast<std::size_t>(size)});
    secure_zero(copy, static_cast<std::size_t>(sqlite3_msize(copy)));
    sqlite3_free(copy);
    return sealed;
}

// Zeroes the database image held by the connection before it is freed on close.
void zero_image(sqlite::Database& db) noexcept {
    sqlite3_int64 size = 0;
    if (auto* view = sqlite3_serialize(db.handle(), "main", &size, SQLITE_SERIALIZE_NOCOPY))
        secure_zero(view, static_cast<std::size_t>(sqlite3_msize(view)));
}

Status run_with(sqlite::Database& db, const char* sql, std::int64_t value) {
    auto stmt = VANTREL_TRY_VALUE(db.prepare(sql));
    VANTREL_TRY(stmt.bind(1, value));
    return stmt.run();
}

}  // namespace

Store::Store(std::filesystem::path path, std::shared_ptr<vault::Storage> storage,
             sqlite::Database db, std::shared_ptr<runtime::Clock> clock)
    : path_(std::move(path)),
      storage_(std::move(storage)),
      clock_(std::move(clock)),
      db_(std::move(db)),
      files_(vault::system_file_layer()),
      key_generation_(storage_->key_generation.load()),
      last_whole_(clock_->now()) {}

Store::~Store() {
    // The last save: a failure leaves the file as the last save that went through, and is told
    // (a wiped store's refusal is no failure).
    if (!discarded())
        if (auto saved = store_save_whole(*this); !saved)
            store_log.warn("couldn't save history at its close: {}", saved.message());
    std::lock_guard lock(mutex_);
    changes_.stop(db_);
    zero_image(db_);
    db_.close();
}

void Store::use_files(std::shared_ptr<vault::FileLayer> files) {
    std::lock_guard save(save_mutex_);
    files_ = std::move(files);
}

std::optional<std::uint32_t> Store::retention_days() const {
    std::lock_guard lock(storage_->settings_mutex);
    return storage_->meta.retention_days;
}

std::optional<std::string> Store::purge_problem() const {
    std::lock_guard lock(problem_mutex_);
    return purge_problem_;
}

void Store::set_purge_problem(std::optional<std::string> problem) {
    std::lock_guard lock(problem_mutex_);
    purge_problem_ = std::move(problem);
}

std::string store_file_name(std::uint32_t node) {
    return fmt::format("{:08x}.vault", node);
}

std::int64_t Store::now_ms() const {
    return std::max<std::int64_t>(clock_->unix_ms(), 0);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

namespace {

Result<std::int64_t> schema_version(sqlite::Database& db) {
    auto stmt = VANTREL_TRY_VALUE(db.prepare("PRAGMA schema_version"));
    if (!VANTREL_TRY_VALUE(stmt.step())) return std::int64_t{0};
    return stmt.column_int64(0);
}

// The journal `payloads` replayed onto the image in `db`, in their order.
Status replay_journal(sqlite::Database& db, const vault::JournalContents& journal,
                      const std::filesystem::path& path) {
    if (journal.payloads.empty()) return {};
    if (auto replayed = replay_changes(db, journal.payloads); !replayed)
        return fail("Its journal " + shown_path(vault::journal_path(path).filename()) +
                        " couldn't be replayed onto it, so nothing was changed",
                    replayed.message());
    return {};
}

// What store_open read from the files.
struct Opened {
    sqlite::Database db;
    std::optional<vault::ImageIdentity> image;
    std::uint64_t image_size = 0;
    vault::JournalContents journal;
};

Result<Opened> read_image_and_journal(vault::Storage& storage, const std::filesystem::path& path) {
    Opened out;
    out.db = VANTREL_TRY_VALUE(sqlite::Database::open_memory());
    // Decrypted straight into memory the connection then owns: neither zero-filled first nor
    // copied. It is zeroed before the connection frees it (zero_image), also when the open fails
    // from here on.
    vault::ImageIdentity identity{};
    const auto image = VANTREL_TRY_VALUE(vault::read_sealed_file_in_place(
        storage, path, {.allocate = sqlite_allocate, .free = sqlite_free}, &identity));
    // Without a file the database starts from an empty image, so that it always lives in one
    // buffer of its own that a save can read without another copy.
    struct Wipe {
        sqlite::Database* db;
        ~Wipe() {
            if (db != nullptr) zero_image(*db);
        }
    } wipe{nullptr};
    const Status handed = deserialize_main(out.db, image.value_or(std::span<std::uint8_t>()));
    wipe.db = &out.db;
    VANTREL_TRY(handed);
    if (image) {
        out.image = identity;
        out.image_size = image->size() + 44;
        // A journal without an image, or one of another image, is never replayed; the next save
        // writes a whole image and removes it.
        out.journal =
            VANTREL_TRY_VALUE(vault::read_journal(storage, vault::journal_path(path), identity));
        if (out.journal.follows) VANTREL_TRY(replay_journal(out.db, out.journal, path));
    }
    wipe.db = nullptr;
    return out;
}

}  // namespace

Result<std::shared_ptr<Store>> store_open(std::shared_ptr<vault::Storage> storage,
                                          std::uint32_t node,
                                          std::shared_ptr<runtime::Clock> clock) {
    const auto folder = vault::storage_folder(*storage) / "radios";
    VANTREL_TRY(vault::create_private_folders(folder));
    auto path = folder / store_file_name(node);
    {
        // Held alone, no image is being replaced: a temporary there is a crashed save's.
        std::unique_lock rekey(storage->rekey_lock);
        vault::remove_stale_temporaries(folder);
    }

    // The image and its journal are read one after the other: a re-key between the two reads
    // (which seals both anew) reads them again.
    std::optional<Opened> opened;
    std::uint64_t generation = 0;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        generation = storage->key_generation.load();
        auto read = VANTREL_TRY_VALUE(read_image_and_journal(*storage, path));
        if (storage->key_generation.load() == generation || attempt == 2)
            opened.emplace(std::move(read));
        else
            zero_image(read.db);
    }
    sqlite::Database db = std::move(opened->db);
    struct Wipe {
        sqlite::Database* db;
        ~Wipe() {
            if (db != nullptr) zero_image(*db);
        }
    } wipe{&db};

    const std::int64_t version_before = VANTREL_TRY_VALUE(schema_version(db));
    const bool fill_search = VANTREL_TRY_VALUE(search_table_missing(db));
    VANTREL_TRY(db.exec(kSchema));
    VANTREL_TRY(db.exec("PRAGMA secure_delete = ON"));
    bool migrated = false;
    if (fill_search) {
        VANTREL_TRY(
            db.exec("INSERT INTO message_search(id, folded) SELECT id, fold_case(text) "
                    "FROM messages WHERE emoji = 0"));
        migrated = db.changes() > 0;
    }
    const bool schema_changed = VANTREL_TRY_VALUE(schema_version(db)) != version_before;

    wipe.db = nullptr;  // the store's release zeroes it from here on
    auto store = std::make_shared<Store>(std::move(path), std::move(storage), std::move(db),
                                         std::move(clock));
    store->image_ = opened->image;
    store->image_size_ = opened->image_size;
    store->journal_follows_ = opened->journal.follows && opened->journal.length > 0;
    store->journal_length_ = store->journal_follows_ ? opened->journal.length : 0;
    store->next_seq_ = store->journal_follows_ ? opened->journal.payloads.size() + 1 : 1;
    store->last_tag_ = store->journal_follows_ ? opened->journal.last_tag : vault::RecordTag{};
    // A journal of an older format isn't appended to: the next save writes the image whole.
    const bool old_journal =
        store->journal_follows_ && opened->journal.version != vault::kJournalVersion;
    store->key_generation_ = generation;
    opened.reset();
    // Schema changes are not journaled: the image takes them whole.
    if (schema_changed || old_journal) store->need_whole_save();
    {
        std::lock_guard lock(store->mutex_);
        store->changes_.start(store->db_);
    }
    if (migrated) store->mark_dirty();
    VANTREL_TRY(store_purge_retention(*store));
    VANTREL_TRY(store_close_surveys(*store));
    return store;
}

namespace {

// A journal this long against the image asks for a whole save, at most this often.
constexpr std::uint64_t kJournalShareDivisor = 4;
constexpr std::uint64_t kJournalFloor = 64 << 10;
constexpr auto kWholeEvery = std::chrono::minutes(5);

}  // namespace

Status store_persist(Store& store) {
    return store.save(false);
}

Status store_save_whole(Store& store) {
    return store.save(true);
}

Status Store::save(bool whole) {
    std::lock_guard save(save_mutex_);
    if (discarded()) return fail("This radio's history was wiped, so it isn't saved");
    const bool changed = dirty_.exchange(false);
    const bool refreshed = refreshed_.exchange(false);
    const bool journaled = journal_follows_ && journal_length_ > 0;
    if (!changed && !refreshed && !(whole && journaled)) return {};
    const bool long_journal =
        journal_length_ >= std::max(image_size_ / kJournalShareDivisor, kJournalFloor) &&
        clock_->now() - last_whole_ >= kWholeEvery;
    if (whole || !image_ || long_journal) return write_whole(changed, refreshed);
    return append(changed, refreshed);
}

Status Store::write_whole(bool changed, bool refreshed) {
    const auto restore = [&] {
        if (changed) dirty_.store(true);
        if (refreshed) refreshed_.store(true);
    };
    // Sealed under the store's lock straight from the database's image; written after it, so
    // that readers and writers of the store wait only for the encryption.
    vault::SealedFileWriter writer(*storage_);
    const std::uint64_t generation = storage_->key_generation.load();
    whole_due_.store(false);
    Status saved = [&] {
        std::lock_guard lock(mutex_);
        Status sealed = seal_main(db_, writer);
        // The image holds every change kept so far.
        if (sealed) changes_.clear();
        return sealed;
    }();
    if (saved) saved = files_->replace(path_, writer.sealed());
    if (!saved) {
        restore();
        // The changes kept were dropped with the sealing: only a whole image saves them now.
        whole_due_.store(true);
        return saved;
    }
    image_ = writer.identity();
    image_size_ = writer.sealed().size();
    key_generation_ = generation;
    last_whole_ = clock_->now();
    journal_follows_ = false;
    journal_length_ = 0;
    next_seq_ = 1;
    last_tag_ = {};
    // Every record of the journal is in the image now; one left behind (a failed removal, a
    // crash) follows an older image and is never replayed.
    (void)files_->remove(journal_path());
    return {};
}

Status Store::append(bool changed, bool refreshed) {
    const auto restore = [&] {
        if (changed) dirty_.store(true);
        if (refreshed) refreshed_.store(true);
    };
    std::shared_lock rekey(storage_->rekey_lock);
    if (storage_->destroyed.load()) {
        restore();
        return fail(vault::kStorageWipedText);
    }
    const std::optional<vault::Key32> key = storage_->copy_key();
    if (!key) {
        restore();
        return fail(vault::kStorageLockedText);
    }
    SecureBytes payload;
    bool whole = storage_->key_generation.load() != key_generation_;
    {
        // Checked with the changes: a compaction or a lost change asks for the whole image
        // before any change after it is journaled.
        std::lock_guard lock(mutex_);
        whole = whole || whole_due_.load() || changes_.lost();
        if (!whole) payload = changes_.take(db_);
    }
    if (whole) {
        rekey.unlock();
        return write_whole(changed, refreshed);
    }
    if (payload.empty()) return {};  // refreshes that changed no row
    auto frame = vault::seal_journal_record(key->span(), *image_, next_seq_, last_tag_, payload);
    Status written = frame ? Status() : Status(frame.error());
    const std::uint64_t keep = journal_follows_ ? journal_length_ : 0;
    if (written && keep == 0) {
        // A journal starts with its header.
        const auto header = vault::journal_header();
        frame->insert(frame->begin(), header.begin(), header.end());
    }
    if (written) written = files_->append(journal_path(), keep, *frame);
    if (!written) {
        // What was taken lives on in the database only: the next save writes the whole image.
        restore();
        whole_due_.store(true);
        return written;
    }
    journal_follows_ = true;
    journal_length_ = keep + frame->size();
    ++next_seq_;
    last_tag_ = vault::tag_of(*frame);
    return {};
}

Result<SecureBytes> store_image(Store& store) {
    auto conn = store.lock();
    sqlite3_int64 size = 0;
    unsigned char* copy = sqlite3_serialize(conn->handle(), "main", &size, 0);
    if (copy == nullptr) return fail("There isn't enough memory to copy the history");
    SecureBytes out(copy, copy + size);
    secure_zero(copy, static_cast<std::size_t>(size));
    sqlite3_free(copy);
    return out;
}

Status store_purge_retention(Store& store) {
    const auto days = store.retention_days();
    if (!days || *days == 0) {
        store.set_purge_problem(std::nullopt);  // nothing is kept against the setting now
        return {};
    }
    const std::int64_t cutoff = saturating_sub(store.now_ms(), std::int64_t{*days} * kDayMs);

    static constexpr const char* kPurge[] = {
        "DELETE FROM messages WHERE time < ?1",
        "DELETE FROM deliveries WHERE time < ?1",
        "DELETE FROM receipts WHERE time < ?1",
        "DELETE FROM listening WHERE last < ?1",
        "DELETE FROM positions WHERE time < ?1",
        "DELETE FROM survey_samples WHERE survey IN (SELECT id FROM surveys WHERE ended < ?1)",
        "DELETE FROM surveys WHERE ended < ?1",
        "DELETE FROM telemetry WHERE time < ?1",
        "DELETE FROM traceroutes WHERE time < ?1",
    };
    std::int64_t removed = 0;
    {
        auto conn = store.lock();
        for (const char* sql : kPurge) {
            if (auto ran = run_with(conn.db(), sql, cutoff); !ran) {
                // What went before this statement is deleted; the rest stays on the disk
                // against the user's setting, so the user is told until a purge goes through.
                if (removed > 0) store.mark_dirty();
                store.set_purge_problem(fmt::format(
                    "History older than {} days couldn't be deleted ({}), so some of it is "
                    "still on this computer. Vantrel tries again every hour.",
                    *days, ran.message()));
                return ran;
            }
            removed += conn->changes();
        }
    }
    store.set_purge_problem(std::nullopt);
    if (removed > 0) store.mark_dirty();
    return {};
}

Status store_close_surveys(Store& store) {
    std::int64_t changed = 0;
    {
        auto conn = store.lock();
        VANTREL_TRY(conn->exec(
            "UPDATE surveys SET ended = COALESCE((SELECT MAX(time) FROM survey_samples WHERE "
            "survey = surveys.id), started) WHERE ended IS NULL"));
        changed = conn->changes();
    }
    if (changed > 0) store.mark_dirty();
    return {};
}

Status store_compact(Store& store, Store::Connection& conn) {
    // Asked first, under the connection's lock, so that no save journals a change after it.
    store.need_whole_save();
    return conn->exec("VACUUM");
}

Result<ClearCounts> store_clear_data(Store& store, ClearChoice choice) {
    ClearCounts counts;
    {
        auto conn = store.lock();
        auto run = [&](const char* sql) -> Result<std::int64_t> {
            VANTREL_TRY(conn->exec(sql));
            return conn->changes();
        };
        if (choice.location) {
            counts.surveys = VANTREL_TRY_VALUE(run("DELETE FROM surveys"));
            VANTREL_TRY(run("DELETE FROM survey_samples"));
            for (const char* sql : {"DELETE FROM positions",
                                    "UPDATE nodes SET info = json_remove(info, '$.position') WHERE "
                                    "json_extract(info, '$.position') IS NOT NULL",
                                    "DELETE FROM waypoints"}) {
                counts.positions += VANTREL_TRY_VALUE(run(sql));
            }
        }
        if (choice.chat) {
            counts.messages = VANTREL_TRY_VALUE(run("DELETE FROM messages"));
            for (const char* sql : {"DELETE FROM reads", "DELETE FROM deliveries",
                                    "DELETE FROM receipts", "DELETE FROM listening"})
                VANTREL_TRY(run(sql));
        }
        VANTREL_TRY(store_compact(store, conn));
    }
    store.mark_dirty();
    VANTREL_TRY(store_save_whole(store));
    return counts;
}

bool store_save_tick(const std::weak_ptr<Store>& weak, SaveTicks& ticks,
                     std::chrono::steady_clock::time_point now,
                     std::chrono::milliseconds refresh_wait) {
    const auto store = weak.lock();
    if (!store || store->discarded()) return false;
    if (++ticks.count >= kTicksPerPurge) {
        ticks.count = 0;
        // Rows older than the retention stay until a purge goes through: told, not dropped.
        if (auto purged = store_purge_retention(*store); !purged)
            store_log.warn("couldn't remove history older than the retention: {}",
                           purged.message());
    }
    // Refreshes saved by another save (a direct one, or a change's) start no wait.
    if (!store->refreshed()) ticks.refreshes_since.reset();
    bool due = store->dirty();
    if (!due && store->refreshed()) {
        if (!ticks.refreshes_since) ticks.refreshes_since = now;
        due = now - *ticks.refreshes_since >= refresh_wait;
    }
    if (!due) return true;
    if (auto saved = store_persist(*store); !saved) {
        store_log.warn("couldn't save history: {}", saved.message());
        return true;
    }
    ticks.refreshes_since.reset();
    return true;
}

}  // namespace vantrel::store
