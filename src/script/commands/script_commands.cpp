/*
 * Binds each script command name to a handler that receives the shared engine and typed arguments,
 * calls the engine's script functions and hands back what they give, mostly wrapped as JSON text.
 * All of them are registered as synchronous except the dry run, which is a coroutine. The
 * ArgReader specialisations at the end build the script and permission arguments from JSON, or
 * return the error of the conversion.
 */
#include "script/commands/script_commands.h"

#include "json/json_text.h"
#include "script/dry_run.h"
#include "script/engine.h"
#include "script/vault.h"

namespace vantrel::script {

namespace {

JsonText defs_text(const std::vector<ScriptDef>& defs) {
    return JsonText{script_defs_to_text(defs)};
}

}  // namespace

void register_script_commands(app::CommandTable& table) {
    using app::Arg;
    using app::OptArg;
    using app::State;
    const State<Engine> engine{"engine"};
    table.sync(
        "scripts_list",
        [](std::shared_ptr<Engine> e) -> Result<JsonText> {
            // Listing is not a pure read: scripts are loaded and resumed first, and a failure
            // there ends the command before anything is listed.
            VANTREL_TRY(load_and_resume_scripts(*e));
            return defs_text(listed_script_defs(*e));
        },
        engine);
    table.sync(
        "scripts_status",
        [](std::shared_ptr<Engine> e) {
            return JsonText{statuses_to_json_text(script_statuses(*e))};
        },
        engine);
    table.sync(
        "script_save",
        [](std::shared_ptr<Engine> e, ScriptDef def) -> Result<JsonText> {
            // The reply is built from the definition that the save returned, since def has been
            // moved away by then.
            const ScriptDef stored = VANTREL_TRY_VALUE(save_script_command(*e, std::move(def)));
            return JsonText{script_def_to_text(stored)};
        },
        engine, Arg<ScriptDef>{"script"});
    table.sync(
        "script_delete",
        [](std::shared_ptr<Engine> e, const std::string& id) { return delete_script(*e, id); },
        engine, Arg<std::string>{"id"});
    table.sync(
        "script_start",
        [](std::shared_ptr<Engine> e, const std::string& id, bool enabled,
           std::optional<bool> background) {
            // background stays an optional, so a missing argument reaches start_script_command as
            // missing and not as false.
            return start_script_command(*e, id, enabled, background);
        },
        engine, Arg<std::string>{"id"}, Arg<bool>{"enabled"}, OptArg<bool>{"background"});
    table.sync(
        "script_stop",
        [](std::shared_ptr<Engine> e, const std::string& id) {
            return stop_script_command(*e, id);
        },
        engine, Arg<std::string>{"id"});
    table.sync(
        "script_logs",
        [](std::shared_ptr<Engine> e, const std::string& id) {
            return JsonText{log_entries_to_json_text(script_logs(*e, id))};
        },
        engine, Arg<std::string>{"id"});
    table.async(
        "script_dry_run",
        [](std::shared_ptr<Engine> e, std::string source, Perms perms) -> runtime::Task<JsonText> {
            // The parameters are taken by value so that they live in the coroutine's frame, not
            // with a caller that may have returned before the task resumes.
            auto walking = script_dry_run(std::move(e), std::move(source), perms);
            auto entries = co_await std::move(walking);
            co_return JsonText{log_entries_to_json_text(entries)};
        },
        engine, Arg<std::string>{"source"}, Arg<Perms>{"perms"});
}

}  // namespace vantrel::script

namespace vantrel::app {

Result<script::ScriptDef> ArgReader<script::ScriptDef>::read(const Json& v) {
    return script::script_def_from_json(v);
}

Result<script::Perms> ArgReader<script::Perms>::read(const Json& v) {
    return script::perms_from_json(v);
}

}  // namespace vantrel::app
