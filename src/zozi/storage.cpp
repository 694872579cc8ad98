#include "zozi/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "json/json_text.h"
#include "log/log.h"
#include "logbook/logbook.h"
#include "radio/admin_request.h"
#include "runtime/runtime.h"
#include "store/conversations.h"
#include "store/records.h"
#include "util/hex.h"
#include "util/secure.h"
#include "util/text.h"
#include "vault/journal.h"
#include "vault/passphrase.h"
#include "vault/sealed.h"
#include "vault/settings.h"
#include "zozi/conversation_key.h"

namespace vantrel::zozi {

namespace fs = std::filesystem;

namespace {

const log::Target storage_log{"vantrel_zozi_lib::storage"};

constexpr std::uint32_t kDefaultPageSize = 200;
// The most messages one page asks for: far past what a screen shows, and far inside the
// answer's bound.
constexpr std::uint32_t kMaxPageSize = 1000;
constexpr std::int64_t kSearchLimit = 100;
constexpr char kUnlockFirst[] = "Unlock Vantrel first";
constexpr char kRekeyFailed[] = "Deleted, but changing the storage key failed: ";

// `fn` on the blocking pool; a job that throws fails with its text.
template <class F>
runtime::Task<std::invoke_result_t<F>> on_blocking_pool(F fn) {
    using R = std::invoke_result_t<F>;
    std::optional<std::string> thrown;
    try {
        auto job = runtime::run_blocking(std::move(fn));
        co_return co_await std::move(job);
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unknown failure";
    }
    storage_log.warn("a storage job ended abnormally: {}", *thrown);
    co_return R(fail("The storage job ended abnormally", *thrown));
}

std::shared_ptr<store::Store> open_store_or_null(History& history) {
    return current_store(history);
}

// A passphrase this file was handed (the command's argument passes its text on for the
// subsystem to wipe): held once, its characters zeroed when the last holder lets go, and the
// text it came from zeroed at once.
class HeldPassphrase {
  public:
    explicit HeldPassphrase(std::string& text) : text_(std::move(text)) {
        secure_zero(text.data(), text.capacity());
        text.clear();
    }
    ~HeldPassphrase() { secure_zero(text_.data(), text_.capacity()); }
    HeldPassphrase(const HeldPassphrase&) = delete;
    HeldPassphrase& operator=(const HeldPassphrase&) = delete;
    std::string_view text() const noexcept { return text_; }

  private:
    std::string text_;
};
using Held = std::shared_ptr<const HeldPassphrase>;

Held hold(std::string& text) {
    return std::make_shared<const HeldPassphrase>(text);
}
Held hold(std::optional<std::string>& text) {
    if (!text) return nullptr;
    Held held = hold(*text);
    text.reset();
    return held;
}

std::optional<std::string_view> text_of(const Held& held) {
    if (!held) return std::nullopt;
    return held->text();
}

// The passphrase check of the deleting commands: in passphrase mode it must open the wrapped
// key. The passphrase the re-key may use: only a verified one, only in passphrase mode (a stray
// one in keyring mode is dropped).
runtime::Task<Result<Held>> check_deleting_passphrase(std::shared_ptr<vault::Storage> storage,
                                                      Held passphrase) {
    if (!vault::storage_uses_passphrase(*storage)) co_return Held{};
    if (!passphrase) co_return fail(std::string(kWrongPassphraseNothingDeleted));
    auto verifying = on_blocking_pool([storage, passphrase]() -> Result<bool> {
        return vault::verify_passphrase(*storage, passphrase->text());
    });
    VANTREL_CO_TRY_ASSIGN(verified, co_await std::move(verifying));
    if (!verified) co_return fail(std::string(kWrongPassphraseNothingDeleted));
    co_return std::move(passphrase);
}

// The sentence for a file a wipe or a deletion left under the old key.
std::string stays_under_old_key(const Error& why) {
    return one_line(why.cause.empty() ? why.message : why.message + ": " + why.cause) +
           ". It stays under the old storage key, so it can't be read.";
}

// Re-keys, leaving out `left_out`; each file that stays under the old key beside those (a
// journal of an older image that couldn't be removed) is told in `stayed`.
Status rekey(vault::Storage& storage, const Held& passphrase, std::span<const fs::path> left_out,
             std::vector<std::string>& stayed) {
    std::vector<Error> left;
    auto rekeyed = vault::storage_rekey(storage, text_of(passphrase), left_out, &left);
    if (!rekeyed) return prefixed(kRekeyFailed, rekeyed);
    for (const Error& why : left) stayed.push_back(stays_under_old_key(why));
    return {};
}

void write_messages(json::JsonWriter& w, const std::vector<store::StoredMessage>& rows) {
    w.begin_array();
    for (const auto& m : rows) store::write_message_json(w, m);
    w.end_array();
}

// A node number from a store file name: hexadecimal digits of either case, an optional "+",
// within 32 bits, then ".vault".
std::optional<std::uint32_t> store_file_node(std::string_view name) {
    constexpr std::string_view suffix = ".vault";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    std::string_view digits = name.substr(0, name.size() - suffix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto n = parse_hex_digits(digits, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

void add_counts(store::ClearCounts& total, const store::ClearCounts& more) {
    total.messages += more.messages;
    total.surveys += more.surveys;
    total.positions += more.positions;
}

// Deletes one entry of the data folder: a folder (not a link) with everything in it, anything
// else as a file; a missing entry is no problem.
std::optional<std::string> delete_data_entry(const fs::path& folder, const std::string& name) {
    const fs::path path = folder / name;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        if (!ec || ec == std::errc::no_such_file_or_directory) return std::nullopt;
        return name + ": " + ec.message();
    }
    if (fs::is_directory(status))
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
    if (ec) return name + ": " + ec.message();
    return std::nullopt;
}

// Removes `path` and everything under it (links as themselves) but `keep`, going on past what
// can't be removed: each such path, with the reason, is added to `stuck`.
void remove_tree(const fs::path& path, std::vector<std::string>& stuck, const fs::path& keep = {},
                 int depth = 0) {
    if (!keep.empty() && path == keep) return;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            stuck.push_back(path.string() + " (" + ec.message() + ")");
        return;
    }
    if (fs::is_directory(status) && depth < 64) {
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            children.push_back(it->path());
        if (ec) stuck.push_back(path.string() + " (" + ec.message() + ")");
        for (const auto& child : children) remove_tree(child, stuck, keep, depth + 1);
    }
    if (!fs::remove(path, ec) && ec) {
        // A folder that still holds what couldn't be removed, or what is kept, says nothing of
        // its own.
        if (ec == std::errc::directory_not_empty &&
            (!stuck.empty() || (!keep.empty() && fs::exists(keep))))
            return;
        stuck.push_back(path.string() + " (" + ec.message() + ")");
    }
}

}  // namespace

namespace {

void wipe_text(std::optional<std::string>& text) noexcept {
    if (!text) return;
    secure_zero(text->data(), text->capacity());
    text.reset();
}

}  // namespace

WipeRequest::WipeRequest(WipeRequest&& other) noexcept
    : location(other.location),
      chat(other.chat),
      logs(other.logs),
      radio_nodes(other.radio_nodes),
      passphrase(std::move(other.passphrase)) {
    wipe_text(other.passphrase);
}

WipeRequest& WipeRequest::operator=(WipeRequest&& other) noexcept {
    if (this == &other) return *this;
    wipe_text(passphrase);
    location = other.location;
    chat = other.chat;
    logs = other.logs;
    radio_nodes = other.radio_nodes;
    passphrase = std::move(other.passphrase);
    wipe_text(other.passphrase);
    return *this;
}

WipeRequest::~WipeRequest() {
    wipe_text(passphrase);
}

// ---------------------------------------------------------------------------------------------
// Storage

JsonText storage_status(History& history) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    auto storage = storage_handle(history);
    if (storage) {
        const vault::StorageStatus status = vault::read_storage_status(**storage);
        json::json_write_str_field(
            w, "mode", status.mode == vault::StorageMode::passphrase ? "passphrase" : "keyring");
        json::json_write_bool_field(w, "unlocked", status.unlocked);
        json::json_write_bool_field(w, "keyFile", status.key_file);
        w.key("retentionDays");
        if (status.retention_days)
            w.u32(*status.retention_days);
        else
            w.null();
        w.key("error");
        // A history that can't be opened, or else the open one still holding rows past the
        // retention because its last purge failed.
        auto why = history_open_error(history);
        if (!why)
            if (auto store = current_store(history)) why = store->purge_problem();
        if (why)
            w.string(*why);
        else
            w.null();
    } else {
        json::json_write_str_field(w, "error", storage.message());
    }
    w.key("open");
    if (auto open = current_store_radio(history))
        w.u32(*open);
    else
        w.null();
    w.end_object();
    return JsonText{std::move(out)};
}

Status storage_set_retention(History& history, std::optional<std::uint32_t> days) {
    auto storage = VANTREL_TRY_VALUE(storage_handle(history));
    {
        std::lock_guard lock(storage->settings_mutex);
        storage->meta.retention_days = days && *days != 0 ? days : std::nullopt;
    }
    VANTREL_TRY(vault::storage_settings_write(*storage));
    if (auto store = open_store_or_null(history)) VANTREL_TRY(store::store_purge_retention(*store));
    return {};
}

runtime::Task<Status> storage_set_passphrase(std::shared_ptr<History> history,
                                             std::optional<std::string> passphrase) {
    const Held given = hold(passphrase);
    VANTREL_CO_TRY_ASSIGN(storage, storage_handle(*history));
    auto job = on_blocking_pool([storage, given]() -> Status {
        return vault::set_storage_passphrase(*storage, text_of(given));
    });
    co_return co_await std::move(job);
}

runtime::Task<Status> storage_unlock(std::shared_ptr<History> history,
                                     std::shared_ptr<radio::Radio> radio, std::string passphrase,
                                     std::function<void()> after_unlock) {
    const Held given = hold(passphrase);
    VANTREL_CO_TRY_ASSIGN(storage, storage_handle(*history));
    auto job = on_blocking_pool(
        [storage, given]() -> Status { return vault::unlock_storage(*storage, given->text()); });
    auto unlocked = co_await std::move(job);
    VANTREL_CO_TRY(unlocked);
    if (after_unlock) {
        // Its failures are its own (the scripts' load keeps its error to itself).
        auto following = on_blocking_pool([after_unlock]() -> Status {
            after_unlock();
            return {};
        });
        (void)co_await std::move(following);
    }
    auto connected = radio::connected_session(radio);
    auto session = co_await std::move(connected);
    if (!session) co_return Status{};
    auto asking = radio::session_own_node_num(*session);
    const std::optional<std::uint32_t> own = co_await std::move(asking);
    // A failure to open is kept by the History as its last storage error.
    if (own) (void)open_radio_store(*history, *own);
    co_return Status{};
}

// ---------------------------------------------------------------------------------------------
// Conversations and messages

Result<JsonText> conversations(History& history) {
    auto store = open_store_or_null(history);
    if (!store) return history_not_open(history);
    const auto list = VANTREL_TRY_VALUE(store::load_conversations(*store));
    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    for (const auto& c : list) {
        w.begin_object();
        json::json_write_str_field(w, "conv", c.last.conv);
        w.key("last");
        store::write_message_json(w, c.last);
        json::json_write_u32_field(w, "unread", c.unread);
        w.end_object();
    }
    w.end_array();
    return JsonText{std::move(out)};
}

Result<JsonText> messages(History& history, const std::string& conv,
                          std::optional<std::int64_t> before, std::optional<std::uint32_t> limit) {
    VANTREL_TRY(parse_conversation_key(conv));  // as mark_read: only a conversation's key
    if (limit && *limit > kMaxPageSize)
        return fail("A page holds at most " + std::to_string(kMaxPageSize) + " messages");
    auto store = open_store_or_null(history);
    if (!store) return history_not_open(history);
    const auto rows = VANTREL_TRY_VALUE(
        store::load_conversation_page(*store, conv, before, limit.value_or(kDefaultPageSize)));
    std::string out;
    json::JsonWriter w(out);
    write_messages(w, rows);
    return JsonText{std::move(out)};
}

Result<JsonText> search_messages(History& history, std::string_view query) {
    const std::string_view trimmed = trim(query);
    if (trimmed.empty()) return JsonText{"[]"};
    auto store = open_store_or_null(history);
    if (!store) return history_not_open(history);
    const auto rows = VANTREL_TRY_VALUE(store::search_message_text(*store, trimmed, kSearchLimit));
    std::string out;
    json::JsonWriter w(out);
    write_messages(w, rows);
    return JsonText{std::move(out)};
}

Status mark_read(History& history, const std::string& conv) {
    VANTREL_TRY(parse_conversation_key(conv));  // only a conversation's key is kept
    auto store = open_store_or_null(history);
    if (!store) return history_not_open(history);
    return store::mark_conversation_read(*store, conv);
}

runtime::Task<Status> delete_conversation(std::shared_ptr<History> history, std::string conv,
                                          std::optional<std::string> passphrase) {
    Held given = hold(passphrase);
    VANTREL_CO_TRY(parse_conversation_key(conv));  // as mark_read: only a conversation's key
    VANTREL_CO_TRY_ASSIGN(storage, storage_handle(*history));
    auto checking = check_deleting_passphrase(storage, std::move(given));
    VANTREL_CO_TRY_ASSIGN(verified, co_await std::move(checking));
    auto store = open_store_or_null(*history);
    if (!store) co_return history_not_open(*history);
    auto job = on_blocking_pool([store, storage, conv, verified]() -> Status {
        if (!VANTREL_TRY_VALUE(store::delete_conversation_rows(*store, conv)))
            return fail("There are no messages in this conversation, so nothing was deleted.");
        // The whole image first: the deleted texts leave the journal before the key changes.
        VANTREL_TRY(store::store_save_whole(*store));
        std::vector<std::string> stayed;
        VANTREL_TRY(rekey(*storage, verified, {}, stayed));
        if (!stayed.empty())
            return fail("Deleted, and the storage key changed, but a file stays: " + stayed[0]);
        return {};
    });
    co_return co_await std::move(job);
}

// ---------------------------------------------------------------------------------------------
// Wipes

namespace {

// A radio's history that a wipe can't open (damaged, or not ours) can't be cleared either: its
// image and journal are removed whole. One that can't be removed stays under the old key.
void remove_unopenable(History& history, const fs::path& image, std::uint32_t node,
                       const Error& why, WipeLeft& left) {
    const std::string radio = fmt::format("!{:08x}", node);
    const std::string reason =
        one_line(why.cause.empty() ? why.message : why.message + ": " + why.cause);
    storage_log.warn("wipe: the history of {} couldn't be opened, so it is removed: {}", radio,
                     reason);
    const auto files = vault::system_file_layer();
    Status removed = files->remove(vault::journal_path(image));
    if (removed) removed = files->remove(image);
    if (removed) {
        {
            // The history that couldn't be opened is gone, and so is the reason.
            std::lock_guard lock(history.error_mutex);
            if (history.store_error_node == node) {
                history.store_error.reset();
                history.store_error_node.reset();
            }
        }
        left.notes.push_back("The history of radio " + radio + " couldn't be opened (" + reason +
                             "), so all of it was removed.");
        return;
    }
    left.notes.push_back("The history of radio " + radio + " couldn't be opened (" + reason +
                         ") nor removed (" + removed.message() +
                         "). It stays under the old storage key, so it can't be read.");
    left.files.push_back(image);
}

// The sealed files left in `folder` (a logs wipe that couldn't remove them all).
std::vector<fs::path> sealed_files_in(const fs::path& folder) {
    return vault::collect_files_with_extension(folder, "vault");
}

}  // namespace

Result<store::ClearCounts> clear_radio_stores(History& history,
                                              const std::shared_ptr<vault::Storage>& storage,
                                              store::ClearChoice choice, WipeLeft& left) {
    std::optional<std::pair<std::uint32_t, std::shared_ptr<store::Store>>> open;
    {
        std::lock_guard lock(history.store_mutex);
        open = history.store;
    }
    store::ClearCounts total;
    const fs::path radios = vault::storage_folder(*storage) / "radios";
    // A store that opened but couldn't be cleared or saved (its file can't be replaced) keeps
    // the old content on disk: it stays under the old key, and the wipe goes on.
    const auto clear = [&](store::Store& store, std::uint32_t node) {
        auto cleared = store::store_clear_data(store, choice);
        if (cleared) {
            add_counts(total, *cleared);
            return true;
        }
        const fs::path image = radios / store::store_file_name(node);
        storage_log.warn("wipe: the history of !{:08x} couldn't be cleared: {}", node,
                         one_line(cleared.message()));
        left.notes.push_back(fmt::format("The history of radio !{:08x} couldn't be cleared ({}). ",
                                         node, one_line(cleared.message())) +
                             "Its file " + shown_path(image) +
                             " stays under the old storage key, so it can't be read.");
        left.files.push_back(image);
        return false;
    };
    if (open) clear(*open->second, open->first);

    std::error_code ec;
    fs::directory_iterator it(radios, ec);
    if (ec) return total;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const auto node = store_file_node(name);
        if (!node || (open && open->first == *node)) continue;
        // A store opens the file of its node's own name; any other spelling of the number would
        // open (and save) a different, empty file and leave this one as it is.
        if (name != store::store_file_name(*node)) {
            storage_log.warn("wipe: left {} alone, it isn't named as a radio store", name);
            continue;
        }
        // A store still held elsewhere is cleared itself: clearing a second copy would be undone
        // when that holder saves.
        std::shared_ptr<store::Store> other;
        {
            std::lock_guard lock(history.store_mutex);
            if (auto alive = history.open_stores.find(*node); alive != history.open_stores.end())
                other = alive->second.lock();
        }
        bool ours = false;  // opened here, for the clear only
        if (!other) {
            auto opened = store::store_open(storage, *node, history.env.clock);
            if (!opened) {
                remove_unopenable(history, radios / name, *node, opened.error(), left);
                continue;
            }
            other = std::move(*opened);
            ours = true;
        }
        // One opened only for the clear is let go unsaved: its file stays as it was.
        if (!clear(*other, *node) && ours) other->discard();
    }
    return total;
}

std::string wipe_counts_json(const store::ClearCounts& counts,
                             const std::vector<std::string>& notes) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_i64_field(w, "messages", counts.messages);
    json::json_write_i64_field(w, "surveys", counts.surveys);
    json::json_write_i64_field(w, "positions", counts.positions);
    if (!notes.empty()) {
        w.key("notes");
        w.begin_array();
        for (const auto& note : notes) w.string(note);
        w.end_array();
    }
    w.end_object();
    return out;
}

runtime::Task<Result<JsonText>> wipe_data(std::shared_ptr<Zozi> zozi,
                                          std::shared_ptr<radio::Radio> radio, WipeRequest req,
                                          std::shared_ptr<logbook::Logbook> logbook,
                                          std::function<void()> stop_location) {
    Held given = hold(req.passphrase);
    History& history = *zozi->history;
    VANTREL_CO_TRY_ASSIGN(storage, storage_handle(history));
    auto checking = check_deleting_passphrase(storage, std::move(given));
    VANTREL_CO_TRY_ASSIGN(verified, co_await std::move(checking));
    // Nothing may record a position into the stores being cleared; this stays done even when a
    // later step fails.
    if (req.location && stop_location) stop_location();

    VANTREL_CO_TRY_ASSIGN(current, storage_handle(history));
    if (!vault::read_storage_status(*current).unlocked) co_return fail(kUnlockFirst);
    const std::optional<std::uint32_t> open_node = current_store_radio(history);
    struct Wiped {
        store::ClearCounts counts;
        std::vector<std::string> notes;
    };
    const store::ClearChoice choice{.location = req.location, .chat = req.chat};
    const bool logs = req.logs;
    auto job = on_blocking_pool([zozi, current, choice, logs, verified,
                                 logbook]() -> Result<Wiped> {
        WipeLeft left;
        auto counts = VANTREL_TRY_VALUE(clear_radio_stores(*zozi->history, current, choice, left));
        if (logs && logbook) {
            if (auto deleted = logbook::logbook_delete_files(*logbook, std::nullopt); !deleted) {
                // What stays is left under the old key, which the re-key then makes useless.
                left.notes.push_back(deleted.message() +
                                     " They stay under the old storage key, so they can't be "
                                     "read.");
                for (auto& file : sealed_files_in(vault::storage_folder(*current) / "logs"))
                    left.files.push_back(std::move(file));
            }
        }
        VANTREL_TRY(rekey(*current, verified, left.files, left.notes));
        return Wiped{counts, std::move(left.notes)};
    });
    auto wiped = co_await std::move(job);
    const Json history_event = {{"node", open_node ? Json(*open_node) : Json(nullptr)}};
    // Whatever was deleted before a failure stays deleted: the page reloads what it shows.
    if (!wiped) {
        zozi->sink("history", history_event);
        co_return std::move(wiped).error();
    }
    const store::ClearCounts counts = wiped->counts;
    if (req.radio_nodes) {
        auto connected = radio::connected_session(radio);
        auto session = co_await std::move(connected);
        if (session) {
            proto::AdminMessage reset;
            reset.payload_variant.emplace<proto::AdminMessage::nodedb_reset>(true);
            auto asking = radio::admin_request(*session, std::nullopt, std::move(reset),
                                               radio::AdminWait::nothing);
            auto answered = co_await std::move(asking);
            if (!answered.ok()) {
                // The deletions stand, so the page still reloads what it shows.
                zozi->sink("history", history_event);
                co_return std::move(answered).error();
            }
        }
    }
    zozi->sink("history", history_event);
    co_return JsonText{wipe_counts_json(counts, wiped->notes)};
}

std::vector<std::string> wipe_history(History& history) {
    // No command may open the old storage again while it is being taken apart.
    const bool auto_open = history.auto_open.exchange(false);
    std::shared_ptr<store::Store> taken;
    std::vector<std::shared_ptr<store::Store>> alive;
    {
        std::lock_guard lock(history.store_mutex);
        if (history.store) taken = std::move(history.store->second);
        history.store.reset();
        for (auto& [node, weak] : history.open_stores)
            if (auto s = weak.lock()) alive.push_back(std::move(s));
        history.open_stores.clear();
    }
    // Discarded before release: whoever lets go of a store last can't write the history back.
    if (taken) taken->discard();
    for (auto& s : alive) s->discard();
    taken.reset();
    alive.clear();

    std::shared_ptr<vault::Storage> storage;
    {
        std::lock_guard lock(history.storage_mutex);
        storage = std::exchange(history.storage, nullptr);
    }
    std::vector<std::string> stuck;
    // What still opens the old storage if it can't be removed: its settings (in passphrase mode
    // the wrapped key), its key file and its keyring entry. Each is told as it is, not as gone.
    std::vector<fs::path> key_files;
    std::optional<vault::Key32> old_key;
    std::shared_ptr<platform::CredentialStore> credentials;
    std::string service;
    fs::path abandoned;  // the list that marks the old key as given up, while one is written
    if (storage) {
        old_key = storage->copy_key();
        credentials = storage->credentials;
        service = storage->service;
        const fs::path folder = vault::storage_folder(*storage);
        key_files = {folder / vault::kKeyFile};
        if (const fs::path named = vault::key_file_path(*storage); named != key_files[0])
            key_files.push_back(named);
        // First of all: a copy of the key that can't be removed must never become the key of
        // a storage made later without settings.
        if (old_key &&
            !vault::places_holding_key(credentials.get(), service, key_files, old_key->span())
                 .empty()) {
            if (auto marked = vault::abandon_key(folder, old_key->span()))
                abandoned = folder / vault::kAbandonedKeysFile;
            else
                storage_log.warn("wipe: couldn't mark the old storage key as given up: {}",
                                 marked.message());
        }
        vault::storage_destroy(*storage);
        vault::forget_data_key(*storage);
        std::error_code ec;
        fs::remove(folder / vault::kSettingsFile, ec);
        storage.reset();
        if (folder != history.folder) remove_tree(folder, stuck, abandoned);
    }
    remove_tree(history.folder, stuck, abandoned);
    history.auto_open.store(auto_open);
    // What couldn't be removed was sealed under the key just forgotten: it is no one's data
    // now, and the new storage starts with a new key beside it.
    storage_open(history, vault::NewStorage::after_wipe);
    const fs::path settings = history.folder / vault::kSettingsFile;
    const auto names = [](const std::string& entry, const fs::path& path) {
        return entry.starts_with(path.string() + " (");
    };
    std::vector<std::string> key_kept;
    if (old_key)
        key_kept =
            vault::places_holding_key(credentials.get(), service, key_files, old_key->span());
    // The mark stays only beside a copy of the old key.
    if (!abandoned.empty() && key_kept.empty())
        vault::forget_abandoned_keys(abandoned.parent_path());
    std::vector<std::string> problems;
    for (const std::string& path : stuck) {
        if (std::any_of(key_files.begin(), key_files.end(),
                        [&](const fs::path& key) { return names(path, key); }))
            continue;  // told below, by what it still holds
        if (names(path, settings))
            problems.push_back("Couldn't remove " + path +
                               ". It holds the old storage's settings, so the old storage may "
                               "open again from it: remove it yourself.");
        else if (key_kept.empty())
            problems.push_back("Couldn't remove " + path +
                               ". Its key is gone, so it can't be read.");
        else
            problems.push_back("Couldn't remove " + path + ". It stays under the old storage key.");
    }
    for (const std::string& place : key_kept)
        problems.push_back("The old storage key couldn't be removed and is still " + place +
                           ", so what the wipe couldn't remove can still be read with it: remove "
                           "it yourself.");
    {
        std::lock_guard lock(history.error_mutex);
        if (history.last_error) problems.push_back(*history.last_error);
    }
    return problems;
}

runtime::Task<Result<Json>> panic_wipe(std::shared_ptr<Zozi> zozi,
                                       std::shared_ptr<radio::Radio> radio, bool reset_radio,
                                       PanicWipeParts parts) {
    std::vector<std::string> problems;
    if (reset_radio) {
        auto connected = radio::connected_session(radio);
        auto session = co_await std::move(connected);
        if (!session) {
            problems.emplace_back("No radio was connected, so none was reset");
        } else {
            proto::AdminMessage reset;
            reset.payload_variant.emplace<proto::AdminMessage::factory_reset_device>(1);
            auto asking = radio::admin_request(*session, std::nullopt, std::move(reset),
                                               radio::AdminWait::nothing);
            auto answered = co_await std::move(asking);
            if (!answered.ok())
                problems.push_back("The radio didn't take the reset: " + answered.message());
        }
    }
    if (parts.stop_location) parts.stop_location();
    if (parts.stop_scripts) parts.stop_scripts();
    auto disconnecting = radio::send_disconnect(radio);
    co_await std::move(disconnecting);
    auto wiping = on_blocking_pool(
        [zozi, logbook = std::move(parts.logbook)]() -> Result<std::vector<std::string>> {
            // What is buffered is written first, so nothing is left to come back after the wipe;
            // failures are of no concern here.
            if (logbook) {
                (void)logbook::logbook_set_enabled(*logbook, false);
                (void)logbook::logbook_delete_files(*logbook, std::nullopt);
            }
            auto problems = wipe_history(*zozi->history);
            // What stays of the logs was sealed under the forgotten key: hidden from the new
            // storage's logbook too (its removal is told above already).
            if (logbook) (void)logbook::logbook_delete_files(*logbook, std::nullopt);
            return problems;
        });
    auto left = co_await std::move(wiping);
    if (!left) problems.push_back(left.message());
    if (parts.forget_scripts) parts.forget_scripts();

    const std::optional<fs::path>& data = parts.data_dir;
    if (!data) co_return fail("Vantrel can't tell where its data folder is");
    for (const char* name : {"backups", "known-boards.json", "logs", "maps"})
        if (auto problem = delete_data_entry(*data, name)) problems.push_back(std::move(*problem));
    if (left)
        for (auto& problem : *left) problems.push_back(std::move(problem));
    co_return Json(problems);
}

}  // namespace vantrel::zozi
