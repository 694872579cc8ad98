// The clipboard's text, for the page.
#include "shell/desktop_impl.h"
#include "shell/plugins.h"

namespace vantrel::shell {

// Both handlers run on the main thread. Writing answers at once, while reading answers only after
// the clipboard's owner has sent its text.
void add_clipboard_plugins(PluginTable& table) {
    table.emplace(
        "plugin:clipboard|write_text", +[](const PluginCall& call) {
            const std::string t = call.text("text");
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(cb, t.data(), static_cast<gint>(t.size()));
            // Asks the desktop's clipboard manager to keep a copy, so the text can still be pasted
            // after this process ends.
            gtk_clipboard_store(cb);
            call.reply->answer(std::string("null"));
        });
    table.emplace(
        "plugin:clipboard|read_text", +[](const PluginCall& call) {
            gtk_clipboard_request_text(
                gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                +[](GtkClipboard*, const gchar* t, gpointer data) {
                    // Takes back the heap-held shared_ptr that kept the reply alive during the
                    // request and frees it on return. A clipboard without text gives a null `t`,
                    // answered as an empty JSON string.
                    std::unique_ptr<std::shared_ptr<PendingReply>> h(
                        static_cast<std::shared_ptr<PendingReply>*>(data));
                    (*h)->answer(json::json_to_text(t ? Json(t) : Json("")));
                },
                new std::shared_ptr<PendingReply>(call.reply));
        });
}

}  // namespace vantrel::shell
