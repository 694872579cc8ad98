/*
 * Connects the interface's backup and export commands to the functions that do the work. The two
 * commands that write settings run as coroutines here: each first obtains a connected session,
 * then gives it to the writer, so a radio without a session ends the command before any writing
 * starts. Listing and deleting work on the app's backups folder and need no radio. Results that
 * carry data go back as JSON text.
 */
#include "backup/commands/backup_commands.h"

#include "app/app_commands.h"
#include "app/passphrase_arg.h"
#include "backup/backups.h"
#include "backup/read_backup.h"
#include "json/json_arguments.h"
#include "json/json_text.h"
#include "radio/radio.h"

namespace vantrel::app {

// The two failures read differently: a number is reported as the wrong type, while a string that
// names no format is quoted back as an invalid value with the accepted ones.
Result<backup::ExportFormat> ArgReader<backup::ExportFormat>::read(const Json& v) {
    constexpr const char* kExpected = "`yaml` or `binary`";
    if (!v.is_string()) return json::argument_type_error(v, kExpected);
    const auto format = backup::parse_export_format(v.get_ref<const std::string&>());
    if (!format)
        return fail("invalid value: " + json::describe_argument(v) + ", expected " + kExpected);
    return *format;
}

}  // namespace vantrel::app

namespace vantrel::backup {

using app::AppHandle;
using app::Arg;
using app::OptArg;
using app::State;

namespace {

// {"path": the file written, "leftOut": null or the sentence naming what the radio didn't send}.
runtime::Task<Result<JsonText>> backup_now(std::shared_ptr<radio::Radio> radio,
                                           std::optional<std::filesystem::path> folder,
                                           std::optional<std::string> passphrase, int work_factor) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    // The clock is read after the session is there, so the backup's time doesn't include the wait
    // for it. `radio` is a by-value parameter and so stays alive in the coroutine's frame up to
    // this point.
    auto writing =
        backup_radio_settings(std::move(session), std::move(folder), std::move(passphrase),
                              unix_seconds(*radio->env.clock), work_factor);
    VANTREL_CO_TRY_ASSIGN(written, co_await std::move(writing));
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    w.key("path");
    w.string(written.path.string());
    // The key is written in both cases, so a reader finds null rather than a missing member when
    // nothing was left out.
    w.key("leftOut");
    if (written.left_out)
        w.string(*written.left_out);
    else
        w.null();
    w.end_object();
    co_return JsonText{std::move(out)};
}

runtime::Task<Status> export_config(std::shared_ptr<radio::Radio> radio, std::string path,
                                    ExportFormat format, std::optional<std::string> passphrase,
                                    int work_factor) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    auto writing = export_settings(std::move(session), std::move(path), format,
                                   std::move(passphrase), work_factor);
    co_return co_await std::move(writing);
}

}  // namespace

// The descriptors after each handler stand in the order of its parameters. `work_factor` is
// captured by value because the handlers outlive this call; reading a backup doesn't take it.
void register_backup_commands(app::CommandTable& table, int work_factor) {
    table.async(
        "backup_now",
        [work_factor](app::App& app, std::shared_ptr<radio::Radio> radio,
                      std::optional<app::NewPassphrase> passphrase) {
            // This lambda is no coroutine: it works out the folder and passphrase at once and
            // passes them by value, so the suspended task keeps no reference to `app` or to the
            // closure. Before `::` the name `app` still means the namespace, despite the
            // parameter.
            return backup_now(std::move(radio), app::backups_dir(app),
                              app::take_passphrase(passphrase), work_factor);
        },
        AppHandle{}, State<radio::Radio>{"radio"}, OptArg<app::NewPassphrase>{"passphrase"});
    // Answered as text: the entries' keys keep their documented order.
    table.off_lane(
        "list_backups",
        [](app::App& app) -> Result<JsonText> {
            return JsonText{backup_entries_json(list_backups(app::backups_dir(app)))};
        },
        AppHandle{});
    table.off_lane(
        "delete_backup",
        [](app::App& app, const std::string& name) {
            // The caller gives a name, not a folder: the folder is the one list_backups reads.
            return delete_backup(app::backups_dir(app), name);
        },
        AppHandle{}, Arg<std::string>{"name"});
    table.async(
        "export_config",
        [work_factor](std::shared_ptr<radio::Radio> radio, std::string path, ExportFormat format,
                      std::optional<app::NewPassphrase> passphrase) {
            return export_config(std::move(radio), std::move(path), format,
                                 app::take_passphrase(passphrase), work_factor);
        },
        State<radio::Radio>{"radio"}, Arg<std::string>{"path"}, Arg<ExportFormat>{"format"},
        OptArg<app::NewPassphrase>{"passphrase"});
    table.async(
        "read_backup",
        [](std::shared_ptr<radio::Radio> radio, std::string path,
           std::optional<app::Passphrase> passphrase, std::optional<std::uint32_t> dest) {
            return read_backup(std::move(radio), std::move(path), app::take_passphrase(passphrase),
                               dest);
        },
        State<radio::Radio>{"radio"}, Arg<std::string>{"path"},
        OptArg<app::Passphrase>{"passphrase"}, OptArg<std::uint32_t>{"dest"});
}

}  // namespace vantrel::backup
