// Message boxes (the page's alert and confirm) and file dialogs; each answers when the person
// does.
#include "shell/desktop_impl.h"
#include "shell/plugins.h"

namespace vantrel::shell {

namespace {

// A page request and one flag, carried through a dialog's response signal.
using DialogHolder = std::pair<std::shared_ptr<PendingReply>, bool>;

// Shows the box and returns at once, so the main loop keeps running; the reply waits in the
// heap-held pair until the response signal. The "%s" format keeps a percent sign in the page's
// message as plain text.
void message_box(const PluginCall& call, bool confirm) {
    const std::string title = call.text("title");
    GtkWidget* dialog = gtk_message_dialog_new(
        call.desktop.window(), GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", call.text("message").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Vantrel" : title.c_str());
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            // The handler owns the pair from here and frees it when it returns, so it must run
            // only once per dialog; destroying the dialog below emits no second response.
            std::unique_ptr<DialogHolder> h(static_cast<DialogHolder*>(data));
            // Only the OK button counts as consent: Cancel, Escape or closing the box all answer
            // "false". A plain message has no choice to report and answers null.
            if (h->second)
                h->first->answer(std::string(response == GTK_RESPONSE_OK ? "true" : "false"));
            else
                h->first->answer(std::string("null"));
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new DialogHolder(call.reply, confirm));
    gtk_widget_show(dialog);
}

// Turns the page's filter list into chooser filters. {"name": "Images", "extensions": ["png",
// "jpg"]} becomes one filter named Images with the patterns "*.png" and "*.jpg". Members of
// another type are skipped rather than failing the call.
void add_filters(GtkFileChooser* chooser, const Json& args) {
    auto filters = args.find("filters");
    if (filters == args.end() || !filters->is_array()) return;
    for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, json_string_member(f, "name").c_str());
        if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
            for (const auto& e : *exts)
                if (e.is_string())
                    gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        // The chooser takes over the new filter's floating reference, so there is nothing to
        // release here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Opens the platform's file chooser and returns; the chosen paths reach the page from the response
// handler. `save` outranks the page's flags: with `directory` also true the action is still SAVE.
void file_dialog(const PluginCall& call, bool save) {
    const bool directory = call.flag("directory");
    // Saving yields one path, so `multiple` is dropped for it. The same value travels to the
    // handler, where it decides the shape of the answer.
    const bool multiple = call.flag("multiple") && !save;
    const std::string title = call.text("title");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), call.desktop.window(),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // When saving, "/tmp/a.json" proposes the name "a.json" in the folder "/tmp", while a bare
    // "a.json" sets just the name. When opening, only the parent folder of an absolute path is
    // used.
    if (const std::filesystem::path def = call.text("defaultPath"); !def.empty()) {
        if (save) gtk_file_chooser_set_current_name(chooser, def.filename().c_str());
        if (def.is_absolute())
            gtk_file_chooser_set_current_folder(chooser, def.parent_path().c_str());
    }
    add_filters(chooser, call.args);
    g_signal_connect(native, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<DialogHolder> h(static_cast<DialogHolder*>(data));
                         // Stays null unless the person accepts, so a cancelled dialog answers
                         // "null" and doesn't reject the page's promise.
                         Json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             Json list = Json::array();
                             for (GSList* l = files; l; l = l->next) {
                                 // The JSON string copies the path, so the GLib string can be
                                 // freed right after; the list's own nodes go separately below.
                                 list.push_back(static_cast<char*>(l->data));
                                 g_free(l->data);
                             }
                             g_slist_free(files);
                             // With `multiple` the answer is an array even for one file, such as
                             // ["/tmp/a"]; without it, the same choice is the bare string
                             // "/tmp/a".
                             if (h->second)
                                 result = list;
                             else if (!list.empty())
                                 result = list[0];
                         }
                         h->first->answer(json::json_to_text(result));
                         // GTK holds no reference to a native dialog on the caller's behalf, so
                         // the one from its creation is kept while the dialog is open and dropped
                         // here.
                         g_object_unref(d);
                     }),
                     new DialogHolder(call.reply, multiple));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void add_dialog_plugins(PluginTable& table) {
    table.emplace(
        "plugin:dialog|message", +[](const PluginCall& call) { message_box(call, false); });
    table.emplace(
        "plugin:dialog|confirm", +[](const PluginCall& call) { message_box(call, true); });
    table.emplace(
        "plugin:dialog|open", +[](const PluginCall& call) { file_dialog(call, false); });
    table.emplace(
        "plugin:dialog|save", +[](const PluginCall& call) { file_dialog(call, true); });
}

}  // namespace vantrel::shell
