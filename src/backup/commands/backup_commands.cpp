#include "backup/commands/backup_commands.h"

#include "app/app_commands.h"
#include "backup/backups.h"
#include "backup/read_backup.h"
#include "json/json_text.h"
#include "radio/radio.h"

namespace vantrel::backup {

using app::AppHandle;
using app::Arg;
using app::OptArg;
using app::State;

namespace {

runtime::Task<Result<std::string>> backup_now(std::shared_ptr<radio::Radio> radio,
                                              std::optional<std::filesystem::path> folder,
                                              std::optional<std::string> passphrase,
                                              int work_factor) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    auto writing = backup_radio_settings(std::move(session), std::move(folder),
                                         std::move(passphrase), unix_seconds(*radio->env.clock),
                                         work_factor);
    VANTREL_CO_TRY_ASSIGN(path, co_await std::move(writing));
    co_return path.string();
}

runtime::Task<Status> export_config(std::shared_ptr<radio::Radio> radio, std::string path,
                                    std::string format, std::optional<std::string> passphrase,
                                    int work_factor) {
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(radio));
    auto writing = export_settings(std::move(session), std::move(path), std::move(format),
                                   std::move(passphrase), work_factor);
    co_return co_await std::move(writing);
}

}  // namespace

void register_backup_commands(app::CommandTable& table, int work_factor) {
    table.async(
        "backup_now",
        [work_factor](app::App& app, std::shared_ptr<radio::Radio> radio,
                      std::optional<std::string> passphrase) {
            return backup_now(std::move(radio), app::backups_dir(app), std::move(passphrase),
                              work_factor);
        },
        AppHandle{}, State<radio::Radio>{"radio"}, OptArg<std::string>{"passphrase"});
    // Answered as text: the entries' keys keep their documented order.
    table.sync(
        "list_backups",
        [](app::App& app) -> Result<JsonText> {
            return JsonText{backup_entries_json(list_backups(app::backups_dir(app)))};
        },
        AppHandle{});
    table.sync(
        "delete_backup",
        [](app::App& app, const std::string& name) {
            return delete_backup(app::backups_dir(app), name);
        },
        AppHandle{}, Arg<std::string>{"name"});
    table.async(
        "export_config",
        [work_factor](std::shared_ptr<radio::Radio> radio, std::string path, std::string format,
                      std::optional<std::string> passphrase) {
            return export_config(std::move(radio), std::move(path), std::move(format),
                                 std::move(passphrase), work_factor);
        },
        State<radio::Radio>{"radio"}, Arg<std::string>{"path"}, Arg<std::string>{"format"},
        OptArg<std::string>{"passphrase"});
    table.async("read_backup", &read_backup, State<radio::Radio>{"radio"}, Arg<std::string>{"path"},
                OptArg<std::string>{"passphrase"}, OptArg<std::uint32_t>{"dest"});
}

}  // namespace vantrel::backup
