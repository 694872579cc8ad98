/*
 * Works out what a restore would change and writes it as one JSON answer, changing nothing on the
 * radio itself. read_backup opens the file, turns it into a plan against the destination's
 * settings, then drops the canned messages and ringtone that the destination already holds. The
 * section list and the written changes both come from the plan after that trimming, so the order
 * of these steps matters. A file that can't be opened or planned fails the call, while missing
 * radio settings do not.
 */
#include "backup/read_backup.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "backup/backup_open.h"
#include "backup/backup_to_changes.h"
#include "backup/device_profile.h"
#include "changes/destination.h"
#include "json/json_text.h"
#include "radio/admin_request.h"
#include "runtime/runtime.h"
#include "util/shell_quote.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"

namespace vantrel::backup {

namespace fs = std::filesystem;
using changes::ChangeSet;

namespace {

constexpr std::string_view kReadFailedPrefix = "Couldn't read the file: ";

// The system's reason, then the file it was about.
Result<Bytes> read_backup_bytes(const fs::path& path) {
    const auto failed = [&](const std::string& reason) {
        return fail(std::string(kReadFailedPrefix) + reason + " (" + one_line(path.string()) + ")");
    };
    auto read = vault::read_whole_file(path, kMaxBackupFileBytes, vault::Links::follow);
    if (!read) {
        // The system's reason when there is one, else the reason of the sentence.
        const Error& e = read.error();
        if (!e.cause.empty()) return failed(e.cause);
        std::string reason = e.message;
        // Keeps only what follows the last ": ", since the prefix added by `failed` already says
        // that reading went wrong: "Can't open x: Permission denied" gives "Permission denied".
        if (const auto colon = reason.rfind(": "); colon != std::string::npos)
            reason.erase(0, colon + 2);
        return failed(reason);
    }
    // A successful read without any bytes object is reported as a missing file, in the system's
    // own words for ENOENT.
    if (!*read) return failed(std::system_category().message(ENOENT));
    return std::move(**read);
}

// Drops the canned messages and ringtone changes that the destination already holds.
runtime::Task<void> drop_extras_held_by(std::shared_ptr<radio::Radio> radio,
                                        std::optional<std::uint32_t> dest, ChangeSet& changes) {
    // Without extras in the plan there is nothing to compare, so the radio isn't asked for them.
    if (!plan_has_extras(changes)) co_return;
    auto connecting = radio::connected_session(radio);
    auto session = co_await std::move(connecting);
    // No session means no comparison: the plan keeps its extras and the answer is still given.
    if (!session) co_return;
    auto reading = radio::read_extras(std::move(*session), dest);
    const radio::RadioExtras extras = co_await std::move(reading);
    drop_held_extras(changes, extras);
}

// The section named by a whole-section change; none for other kinds.
const std::string* section_name(const changes::Change& change) {
    // The pointer returned points into `change`, so it is good only as long as the plan holds that
    // change.
    if (const auto* c = std::get_if<changes::ConfigSectionChange>(&change)) return &c->section;
    if (const auto* m = std::get_if<changes::ModuleSectionChange>(&change)) return &m->section;
    return nullptr;
}

}  // namespace

bool plan_has_extras(const ChangeSet& changes) {
    return std::any_of(changes.begin(), changes.end(), [](const changes::Change& c) {
        return std::holds_alternative<changes::CannedMessagesChange>(c) ||
               std::holds_alternative<changes::RingtoneChange>(c);
    });
}

void drop_held_extras(ChangeSet& changes, const radio::RadioExtras& held) {
    // With absent read as empty, a change that sets the ringtone to "" is dropped when the radio
    // has none.
    const std::string canned = held.canned_messages.value_or("");
    const std::string ringtone = held.ringtone.value_or("");
    std::erase_if(changes, [&](const changes::Change& c) {
        if (const auto* m = std::get_if<changes::CannedMessagesChange>(&c))
            return m->value == canned;
        if (const auto* r = std::get_if<changes::RingtoneChange>(&c)) return r->value == ringtone;
        return false;
    });
}

std::vector<std::string> restore_cli_lines(const fs::path& path,
                                           std::optional<std::uint32_t> dest) {
    // A file name is raw bytes on the platform, but the line ends up in JSON, which must be UTF-8.
    const std::string name = utf8::decode_lossy(path.filename().native());
    // The single quotes matter: an interactive shell may take the "!" of a node id as history
    // expansion.
    const std::string suffix = dest ? " --dest '" + node_id_text(*dest) + "'" : std::string();
    // For "radio.yaml.age" the first line writes "radio.yaml" and the second configures from it,
    // so they must be run in this order, in the file's own directory.
    if (name.size() >= 4 && name.ends_with(".age")) {
        const std::string plain = name.substr(0, name.size() - 4);
        return {"age -d -o " + shell_quote(plain) + " " + shell_quote(name),
                "meshtastic" + suffix + " --configure " + shell_quote(plain)};
    }
    return {"meshtastic" + suffix + " --configure " + shell_quote(name)};
}

runtime::Task<Result<JsonText>> read_backup(std::shared_ptr<radio::Radio> radio, std::string path,
                                            std::optional<std::string> passphrase,
                                            std::optional<std::uint32_t> dest) {
    // The file's reading and its key derivation (a second of CPU for a passphrase) run on the
    // blocking pool: on the runtime's threads they would stall every task.
    Json named;
    // The lambda refers to locals of this coroutine by reference. They stay alive because the
    // coroutine waits for the result before it goes on.
    auto opening = runtime::run_blocking([&]() -> Result<proto::DeviceProfile> {
        auto bytes = VANTREL_TRY_VALUE(read_backup_bytes(path));
        auto opened = open_backup_file(bytes, passphrase, &named);
        // The raw bytes are wiped whether or not the opening succeeded: `opened` is still an
        // unchecked Result here, so an error can't skip this.
        wipe_buffer(std::move(bytes));
        return opened;
    });
    auto opened = co_await std::move(opening);
    VANTREL_CO_TRY(opened);
    const proto::DeviceProfile& backup = *opened;

    auto looking = changes::radio_settings_for(radio, dest);
    auto found = co_await std::move(looking);
    // When the settings can't be had, the plan is made against empty ones instead of failing.
    const changes::RadioSettings settings = found ? std::move(*found) : changes::RadioSettings{};

    // `named` is filled in by open_backup_file; if it is still null, the planner is told so with a
    // null pointer.
    VANTREL_CO_TRY_ASSIGN(plan,
                          backup_to_changes(backup, settings, named.is_null() ? nullptr : &named));
    co_await drop_extras_held_by(radio, dest, plan);

    std::vector<std::string> sections;
    for (const auto& change : plan)
        if (const std::string* name = section_name(change)) sections.push_back(*name);
    // Sections are listed by name, while "changes" below keeps the order of the plan.
    std::stable_sort(sections.begin(), sections.end());

    std::uint32_t channels = 0;
    // The count is only informative: without a link, or with one that doesn't decode, it stays 0
    // and the answer goes on.
    if (backup.channel_url)
        if (auto link = decode_channel_link(*backup.channel_url))
            channels = static_cast<std::uint32_t>(link->settings.size());

    JsonText answer;
    json::JsonWriter w(answer.text);
    w.begin_object();
    w.key("owner");
    if (backup.long_name)
        w.string(*backup.long_name);
    else
        w.null();
    w.key("channels");
    w.u32(channels);
    w.key("sections");
    json::json_write_string_array(w, sections);
    w.key("changes");
    w.begin_array();
    for (const auto& change : plan) changes::write_change_json(w, change);
    w.end_array();
    w.key("cli");
    json::json_write_string_array(w, restore_cli_lines(path, dest));
    w.end_object();
    co_return answer;
}

}  // namespace vantrel::backup
