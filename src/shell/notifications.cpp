// Desktop notifications, for the core and for the page.
#include <libnotify/notify.h>

#include "log/log.h"
#include "shell/desktop_impl.h"
#include "shell/plugins.h"

namespace vantrel::shell {

namespace {

const log::Target notifications_log{"vantrel_zozi_lib::app"};

}  // namespace

void Desktop::notify(std::string_view title, std::string_view body) {
    // The views may end with the caller, and this can run later on the main thread, so the texts
    // are copied into the closure.
    on_main([title = std::string(title), body = std::string(body)] {
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        // A failure, such as no notification service running, is only logged at debug level; the
        // caller isn't told.
        if (!notify_notification_show(n, &error)) {
            notifications_log.debug("notification not shown: {}", error ? error->message : "");
            g_clear_error(&error);
        }
        g_object_unref(n);
    });
}

void add_notification_plugins(PluginTable& table) {
    table.emplace(
        "plugin:notification|notify", +[](const PluginCall& call) {
            // The page's null means that the request was passed on, not that the notification
            // appeared.
            call.desktop.notify(call.text("title"), call.text("body"));
            call.reply->answer(std::string("null"));
        });
}

}  // namespace vantrel::shell
