// The History's storage: its state, passphrase and unlock; the conversations and messages of
// the open radio store; and the two wipes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "radio/radio.h"
#include "store/store.h"
#include "zozi/zozi.h"

namespace vantrel::logbook {
struct Logbook;
}

namespace vantrel::zozi {

inline constexpr std::string_view kWrongPassphraseNothingDeleted =
    "Wrong passphrase. Nothing was deleted.";

// The "req" argument of wipe_data. Its passphrase is zeroed whenever a copy of the request
// goes, moved-from ones included.
struct WipeRequest {
    bool location = false;
    bool chat = false;
    bool logs = false;
    bool radio_nodes = false;
    std::optional<std::string> passphrase;

    WipeRequest() = default;
    WipeRequest(WipeRequest&& other) noexcept;
    WipeRequest& operator=(WipeRequest&& other) noexcept;
    WipeRequest(const WipeRequest&) = delete;
    WipeRequest& operator=(const WipeRequest&) = delete;
    ~WipeRequest();
};

// {"mode", "unlocked", "keyFile", "retentionDays", "error", "open"}, or only {"error", "open"}
// when the storage can't be had; "error" also tells why the open history still keeps rows past
// the retention (its last purge failed). Never fails.
JsonText storage_status(History& history);
// 0 or none removes the limit; the open store is purged at once with the new one.
Status storage_set_retention(History& history, std::optional<std::uint32_t> days);
runtime::Task<Status> storage_set_passphrase(std::shared_ptr<History> history,
                                             std::optional<std::string> passphrase);
// Loads the data key, runs `after_unlock` on the blocking pool (the stored scripts are read there),
// then opens the connected radio's store when its node number is known.
runtime::Task<Status> storage_unlock(std::shared_ptr<History> history,
                                     std::shared_ptr<radio::Radio> radio, std::string passphrase,
                                     std::function<void()> after_unlock = {});

Result<JsonText> conversations(History& history);
Result<JsonText> messages(History& history, const std::string& conv,
                          std::optional<std::int64_t> before, std::optional<std::uint32_t> limit);
Result<JsonText> search_messages(History& history, std::string_view query);
Status mark_read(History& history, const std::string& conv);
runtime::Task<Status> delete_conversation(std::shared_ptr<History> history, std::string conv,
                                          std::optional<std::string> passphrase);

// What a wipe couldn't do as asked, told in its answer: a sentence each, and the files it left
// (sealed under the old key, so the re-key leaves them out and nothing opens them after it).
struct WipeLeft {
    std::vector<std::string> notes;
    std::vector<std::filesystem::path> files;
};

// Clears the groups in the open store and in every other radio store of the storage folder;
// the counts summed over them, written as {"messages", "surveys", "positions"} (and "notes"
// when there are any). A history that can't be opened is removed whole, and `left` says so.
Result<store::ClearCounts> clear_radio_stores(History& history,
                                              const std::shared_ptr<vault::Storage>& storage,
                                              store::ClearChoice choice, WipeLeft& left);
std::string wipe_counts_json(const store::ClearCounts& counts,
                             const std::vector<std::string>& notes = {});
// With "logs", the logbook's files go too (`logbook` may be null: there is none). With
// "location", `stop_location` (the running survey and the position sources) runs before
// anything is deleted.
runtime::Task<Result<JsonText>> wipe_data(std::shared_ptr<Zozi> zozi,
                                          std::shared_ptr<radio::Radio> radio, WipeRequest req,
                                          std::shared_ptr<logbook::Logbook> logbook = nullptr,
                                          std::function<void()> stop_location = {});

// Closes and discards the open store, destroys the storage and the history folder, and opens a
// new storage (keyring mode, a new key) as at a first start, also beside files it couldn't
// remove (sealed under the forgotten key). The problems: each file left, and a failed open.
std::vector<std::string> wipe_history(History& history);
// What the panic wipe takes from the rest of the program: the logbook (null: none), the data
// folder (none: it can't be told), the step that stops every script, the one that forgets
// the scripts read from the wiped storage (so none is written back into the new one), and the
// one that ends the running survey and turns off the position sources.
struct PanicWipeParts {
    std::shared_ptr<logbook::Logbook> logbook;
    std::optional<std::filesystem::path> data_dir;
    std::function<void()> stop_scripts;
    std::function<void()> forget_scripts;
    std::function<void()> stop_location;
};

// Resets the radio when asked, stops the survey, the position sources and the scripts,
// disconnects, deletes the logbook's files and
// the history, then the data folder's backups, known boards, logs and maps. The problem texts,
// empty when everything went through.
runtime::Task<Result<Json>> panic_wipe(std::shared_ptr<Zozi> zozi,
                                       std::shared_ptr<radio::Radio> radio, bool reset_radio,
                                       PanicWipeParts parts);

}  // namespace vantrel::zozi
