/*
 * Binds the page's storage, conversation and wipe commands to the functions that do the work, and
 * reads the wipe request from JSON. Each handler takes its states and arguments from the
 * descriptors listed after it, in parameter order, so the two lists have to change together. The
 * sync and off_lane handlers lend the History by reference for the call, while the async ones pass
 * on a pointer to it or to the whole Zozi.
 */
#include "zozi/commands/storage_commands.h"

#include <functional>

#include "app/background_scripts.h"
#include "app/passphrase_arg.h"
#include "json/json_arguments.h"
#include "json/json_integer.h"
#include "logbook/logbook.h"

namespace vantrel::zozi {

void register_storage_commands(app::CommandTable& table, LocationStopper location_stopper) {
    using app::Arg;
    using app::OptArg;
    using app::State;
    table.sync(
        "storage_status", [](std::shared_ptr<Zozi> zozi) { return storage_status(*zozi->history); },
        State<Zozi>{"zozi"});
    table.sync(
        "storage_set_retention",
        [](std::shared_ptr<Zozi> zozi, std::optional<std::uint32_t> days) {
            return storage_set_retention(*zozi->history, days);
        },
        State<Zozi>{"zozi"}, OptArg<std::uint32_t>{"days"});
    table.async(
        "storage_set_passphrase",
        [](std::shared_ptr<Zozi> zozi, std::optional<app::NewPassphrase> passphrase) {
            // The argument's type picks its reader: a passphrase being set arrives as
            // NewPassphrase, while unlocking and deleting take Passphrase.
            return storage_set_passphrase(zozi->history, app::take_passphrase(passphrase));
        },
        State<Zozi>{"zozi"}, OptArg<app::NewPassphrase>{"passphrase"});
    table.async(
        "storage_unlock",
        [](std::reference_wrapper<app::App> app, std::shared_ptr<Zozi> zozi,
           std::shared_ptr<radio::Radio> radio, app::Passphrase passphrase) {
            // The callback may outlive this handler's parameters, so it captures a plain pointer
            // to the App by value; the App has to live until the unlock is done with it.
            app::App* a = &app.get();
            return storage_unlock(zozi->history, std::move(radio), std::move(passphrase).take(),
                                  [a] { app::scripts_storage_unlocked(*a); });
        },
        app::AppHandle{}, State<Zozi>{"zozi"}, State<radio::Radio>{"radio"},
        Arg<app::Passphrase>{"passphrase"});
    table.off_lane(
        "conversations", [](std::shared_ptr<Zozi> zozi) { return conversations(*zozi->history); },
        State<Zozi>{"zozi"});
    table.off_lane(
        "messages",
        [](std::shared_ptr<Zozi> zozi, std::string conv, std::optional<std::int64_t> before,
           std::optional<std::uint32_t> limit) {
            return messages(*zozi->history, conv, before, limit);
        },
        State<Zozi>{"zozi"}, Arg<std::string>{"conv"}, OptArg<std::int64_t>{"before"},
        OptArg<std::uint32_t>{"limit"});
    table.off_lane(
        "search_messages",
        [](std::shared_ptr<Zozi> zozi, std::string query) {
            return search_messages(*zozi->history, query);
        },
        State<Zozi>{"zozi"}, Arg<std::string>{"query"});
    table.sync(
        "mark_read",
        [](std::shared_ptr<Zozi> zozi, std::string conv) {
            return mark_read(*zozi->history, conv);
        },
        State<Zozi>{"zozi"}, Arg<std::string>{"conv"});
    table.async(
        "delete_conversation",
        [](std::shared_ptr<Zozi> zozi, std::string conv,
           std::optional<app::Passphrase> passphrase) {
            return delete_conversation(zozi->history, std::move(conv),
                                       app::take_passphrase(passphrase));
        },
        State<Zozi>{"zozi"}, Arg<std::string>{"conv"}, OptArg<app::Passphrase>{"passphrase"});
    // The handler stays in the table after registration returns, so it holds its own copy of
    // location_stopper and asks it for a fresh stop function at each wipe.
    table.async(
        "wipe_data",
        [location_stopper](std::reference_wrapper<app::App> app, std::shared_ptr<Zozi> zozi,
                           std::shared_ptr<radio::Radio> radio, WipeRequest req) {
            return wipe_data(std::move(zozi), std::move(radio), std::move(req),
                             app.get().states.get<logbook::Logbook>(), location_stopper(app.get()));
        },
        app::AppHandle{}, State<Zozi>{"zozi"}, State<radio::Radio>{"radio"},
        Arg<WipeRequest>{"req"});
    table.async(
        "panic_wipe",
        [location_stopper](std::reference_wrapper<app::App> app, std::shared_ptr<Zozi> zozi,
                           std::shared_ptr<radio::Radio> radio, bool reset_radio) {
            app::App& a = app.get();
            // Without a shell there is no data directory to name, so the second member is nullopt.
            // As a is a reference, the lambdas refer to the App and not to a local of this
            // handler, and the App has to outlive the wipe.
            PanicWipeParts parts{a.states.get<logbook::Logbook>(),
                                 a.shell ? a.shell->data_dir() : std::nullopt,
                                 [&a] { app::stop_all_scripts(a); },
                                 [&a] { app::scripts_storage_wiped(a); }, location_stopper(a)};
            return panic_wipe(std::move(zozi), std::move(radio), reset_radio, std::move(parts));
        },
        app::AppHandle{}, State<Zozi>{"zozi"}, State<radio::Radio>{"radio"},
        Arg<bool>{"resetRadio"});
}

}  // namespace vantrel::zozi

namespace vantrel::app {

Result<zozi::WipeRequest> ArgReader<zozi::WipeRequest>::read(const Json& v) {
    if (!v.is_object()) return json::argument_type_error(v, "a WipeRequest");
    zozi::WipeRequest req;
    // A missing optional flag leaves out at the default that WipeRequest gave it. A flag that is
    // present goes through the bool reader, required or not, and a failure there ends the read.
    const auto flag = [&](const char* key, bool required, bool& out) -> Status {
        const Json* given = json::json_member(v, key);
        if (!given) {
            if (required) return fail(std::string("missing field `") + key + "`");
            return {};
        }
        out = VANTREL_TRY_VALUE(read_member_as<bool>(*given, key));
        return {};
    };
    // The required flags come first and the first failure is the one reported: an empty object is
    // refused for location, {"location": true} for chat.
    VANTREL_TRY(flag("location", true, req.location));
    VANTREL_TRY(flag("chat", true, req.chat));
    VANTREL_TRY(flag("logs", false, req.logs));
    VANTREL_TRY(flag("radioNodes", false, req.radio_nodes));
    // An explicit null counts as no passphrase, whereas a null flag is still handed to its reader.
    if (const Json* given = json::json_member(v, "passphrase"); given && !given->is_null())
        req.passphrase =
            std::move(VANTREL_TRY_VALUE(read_member_as<Passphrase>(*given, "passphrase"))).take();
    return req;
}

}  // namespace vantrel::app
