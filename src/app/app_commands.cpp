/*
 * Registers three synchronous commands and computes the answers of app_info and tray_set from the
 * shell. Those two take the App handle, while qr_svg needs only its text argument.
 */
#include "app/app_commands.h"

#include "app/app_context.h"
#include "app/background_scripts.h"
#include "app/qr_svg.h"

namespace vantrel::app {

std::optional<std::filesystem::path> backups_dir(App& app) {
    auto dir = app.shell->data_dir();
    if (!dir) return std::nullopt;
    return *dir / "backups";
}

Json app_info(App& app) {
    // A missing folder is reported as JSON null, so the key is still present.
    auto path_or_null = [](const std::optional<std::filesystem::path>& p) -> Json {
        if (!p) return nullptr;
        return p->string();
    };
    Json info = Json::object();
    info["version"] = VANTREL_VERSION;
    info["os"] = "linux";
    info["dataDir"] = path_or_null(app.shell->data_dir());
    info["backupsDir"] = path_or_null(backups_dir(app));
    return info;
}

bool tray_set(App& app, bool on) {
    if (on) return app.shell->create_tray_icon();
    // A running background script keeps the icon in place. Switching off returns false either way;
    // only switching on passes back the shell's result.
    if (!background_scripts_running(app)) app.shell->remove_tray_icon();
    return false;
}

void register_app_commands(CommandTable& table) {
    table.sync(
        "app_info", [](App& app) { return app_info(app); }, AppHandle{});
    table.sync(
        "tray_set", [](App& app, bool on) { return tray_set(app, on); }, AppHandle{},
        Arg<bool>{"on"});
    table.sync(
        "qr_svg",
        [](const std::string& text) -> Result<Json> {
            return Json(VANTREL_TRY_VALUE(qr_svg(text)));
        },
        Arg<std::string>{"text"});
}

}  // namespace vantrel::app
