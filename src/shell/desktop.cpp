#include "shell/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_commands.h"
#include "app/assets.h"
#include "app/data_dir.h"
#include "app/dispatcher.h"
#include "app/tiles_bridge.h"
#include "app/worker_pool.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "shell/bridge_script.h"

namespace vantrel::shell {

namespace {

const log::Target lg{"vantrel_zozi_lib::app"};

constexpr const char* kAppScheme = "vantrel";
constexpr const char* kOrigin = "vantrel://localhost";

using vantrel::Json;

// Runs `fn` on the GTK main thread, later (or at once when already there).
void on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string random_key() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers)
        soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// One page request waiting for its answer; answered exactly once on the main thread.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void answer(const Result<std::string>& outcome) {
        if (outcome) {
            JSCValue* v = jsc_value_new_string(context, outcome->c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
        } else {
            webkit_script_message_reply_return_error_message(reply, outcome.message().c_str());
        }
    }
};

// A page request and one flag, carried through a dialog's response signal.
using DialogHolder = std::pair<std::shared_ptr<PendingReply>, bool>;

std::string json_string_member(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

class Desktop final : public app::Shell, public std::enable_shared_from_this<Desktop> {
  public:
    explicit Desktop(app::AppContext context)
        : context_(std::move(context)),
          key_(random_key()),
          main_thread_(std::this_thread::get_id()) {}

    ~Desktop() override {
        if (tray_) g_object_unref(tray_);
    }

    Status build();
    int run();

    // app::Shell
    void emit(std::string_view event, Json payload) override;
    std::optional<std::filesystem::path> data_dir() const override { return data_dir_; }
    bool create_tray_icon() override {
        return main_sync<bool>([this] { return create_tray_icon_main(); });
    }
    void remove_tray_icon() override {
        main_sync<bool>([this] {
            if (tray_) {
                app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
                g_object_unref(tray_);
                tray_ = nullptr;
            }
            return true;
        });
    }
    void show_main_window() override {
        on_main([self = shared_from_this()] { self->show_main_window_main(); });
    }
    void notify(std::string_view title, std::string_view body) override {
        on_main([title = std::string(title), body = std::string(body)] {
            NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            GError* error = nullptr;
            if (!notify_notification_show(n, &error)) {
                lg.debug("notification not shown: {}", error ? error->message : "");
                g_clear_error(&error);
            }
            g_object_unref(n);
        });
    }
    void exit(int status) override {
        on_main([this, status] {
            exit_status_ = status;
            gtk_main_quit();
        });
    }

  private:
    template <class T>
    T main_sync(std::function<T()> fn) {
        if (std::this_thread::get_id() == main_thread_) return fn();
        std::promise<T> done;
        auto result = done.get_future();
        on_main([&] { done.set_value(fn()); });
        return result.get();
    }

    bool create_tray_icon_main();
    void show_main_window_main();
    void quit_from_tray();
    void drain_events();
    void serve_app(WebKitURISchemeRequest* request);
    void serve_tiles(WebKitURISchemeRequest* request);
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void run_plugin(const std::string& cmd, const Json& args, std::shared_ptr<PendingReply> reply);
    bool on_close_request();

    app::AppContext context_;
    std::string key_;
    std::thread::id main_thread_;
    std::optional<std::filesystem::path> data_dir_;
    std::shared_ptr<app::App> app_;
    app::CommandTable table_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    AppIndicator* tray_ = nullptr;
    int exit_status_ = 0;

    std::mutex events_mutex_;
    std::deque<std::pair<std::string, std::string>> events_;
    bool drain_scheduled_ = false;

    // Synchronous commands run here, in arrival order, off the window's thread.
    app::WorkerPool commands_{1, 1024};
    app::WorkerPool tiles_{4, 256};
};

void Desktop::emit(std::string_view event, Json payload) {
    std::string text = json::json_to_text(payload);
    bool schedule = false;
    {
        std::lock_guard lock(events_mutex_);
        events_.emplace_back(std::string(event), std::move(text));
        schedule = !drain_scheduled_;
        drain_scheduled_ = true;
    }
    if (schedule) on_main([self = shared_from_this()] { self->drain_events(); });
}

void Desktop::drain_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(events_mutex_);
        batch.swap(events_);
        drain_scheduled_ = false;
    }
    if (!view_) return;
    for (auto& [event, payload] : batch) {
        // The payload travels as an argument, never as script text.
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "event", "s", event.c_str());
        g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
        webkit_web_view_call_async_javascript_function(
            view_, "window.__VANTREL_DELIVER__ && window.__VANTREL_DELIVER__(event, payload)", -1,
            g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

bool Desktop::create_tray_icon_main() {
    if (tray_) return true;
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("Show Vantrel");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit Vantrel");
    g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<Desktop*>(self)->show_main_window_main();
                     }),
                     this);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<Desktop*>(self)->quit_from_tray();
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    tray_ =
        app_indicator_new("vantrel", "network-wireless", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray_) {
        lg.warn("tray icon: no tray support on this system");
        g_object_unref(g_object_ref_sink(menu));
        return false;
    }
    app_indicator_set_title(tray_, "Vantrel");
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    // The indicator protocol has no left-click event; the secondary activation (middle click,
    // or a click where the host maps it) shows the window.
    app_indicator_set_secondary_activate_target(tray_, show);
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

void Desktop::show_main_window_main() {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void Desktop::quit_from_tray() {
    app::stop_all_scripts(*app_);
    exit_status_ = 0;
    gtk_main_quit();
}

bool Desktop::on_close_request() {
    if (!app::background_scripts_running(*app_)) return false;
    if (window_) gtk_widget_hide(window_);
    create_tray_icon_main();
    notify(
        "Vantrel is still running",
        "Your scripts keep running. Open Vantrel again, or use its tray icon, to see it or quit.");
    return true;
}

void Desktop::serve_app(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    app::AssetResponse r = app::serve_asset(context_.assets, path ? path : "/");
    finish(request, r.status, r.media_type, std::move(r.body),
           {{"Content-Security-Policy", app::served_csp(context_)}});
}

void Desktop::serve_tiles(WebKitURISchemeRequest* request) {
    const std::string path = app::tile_request_path(webkit_uri_scheme_request_get_uri(request));
    g_object_ref(request);
    auto job = [self = shared_from_this(), request, path] {
        app::TileAnswer answer = app::tiles_answer(*self->app_, path);
        on_main([request, answer = std::move(answer)]() mutable {
            finish(request, answer.status, answer.media_type, std::move(answer.body),
                   {{"Access-Control-Allow-Origin", kOrigin}});
            g_object_unref(request);
        });
    };
    if (!tiles_.post(std::move(job))) {
        finish(request, 503, "text/plain", "busy", {{"Access-Control-Allow-Origin", kOrigin}});
        g_object_unref(request);
    }
}

void Desktop::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending =
        std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    // Only our own page, in the main frame (the bridge exists only there), may invoke.
    const char* uri = webkit_web_view_get_uri(view_);
    const std::string origin = std::string(kOrigin) + "/";
    if (!uri || std::string_view(uri).substr(0, origin.size()) != origin ||
        !jsc_value_is_string(value)) {
        pending->answer(fail("The request was refused."));
        return;
    }
    char* raw = jsc_value_to_string(value);
    auto message = json::parse_json_text(raw ? raw : "");
    g_free(raw);
    if (!message || !message->is_object() || json_string_member(*message, "key") != key_) {
        pending->answer(fail("The request was refused."));
        return;
    }
    std::string cmd = json_string_member(*message, "cmd");
    auto args = json::parse_json_text(json_string_member(*message, "args"));
    if (!args) {
        pending->answer(fail(args.message()));
        return;
    }
    if (cmd.rfind("plugin:", 0) == 0) {
        run_plugin(cmd, *args, pending);
        return;
    }
    app::CommandRequest request{
        std::move(cmd), std::move(*args), app::Reply([pending](Result<std::string> outcome) {
            on_main([pending, outcome = std::move(outcome)] { pending->answer(outcome); });
        })};
    auto shared = std::make_shared<app::CommandRequest>(std::move(request));
    if (!commands_.post([self = shared_from_this(), shared] {
            app::handle_request(self->table_, self->app_, std::move(*shared));
        })) {
        pending->answer(fail("Vantrel is busy. Try again in a moment."));
    }
}

bool allowed_url(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme == "mailto" || scheme == "tel" || scheme == "http" || scheme == "https";
}

void Desktop::run_plugin(const std::string& cmd, const Json& args,
                         std::shared_ptr<PendingReply> reply) {
    auto text = [&](const char* key) { return json_string_member(args, key); };
    auto flag = [&](const char* key) {
        auto it = args.find(key);
        return it != args.end() && it->is_boolean() && it->get<bool>();
    };
    if (cmd == "plugin:dialog|message" || cmd == "plugin:dialog|confirm") {
        const bool confirm = cmd == "plugin:dialog|confirm";
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(window_), GTK_DIALOG_MODAL,
            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text("message").c_str());
        gtk_window_set_title(GTK_WINDOW(dialog),
                             text("title").empty() ? "Vantrel" : text("title").c_str());
        auto* holder = new DialogHolder(reply, confirm);
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* h = static_cast<DialogHolder*>(data);
                if (h->second)
                    h->first->answer(std::string(response == GTK_RESPONSE_OK ? "true" : "false"));
                else
                    h->first->answer(std::string("null"));
                delete h;
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            holder);
        gtk_widget_show(dialog);
        return;
    }
    if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
        const bool save = cmd == "plugin:dialog|save";
        const bool directory = flag("directory");
        const bool multiple = flag("multiple") && !save;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            text("title").empty() ? nullptr : text("title").c_str(), GTK_WINDOW(window_),
            save ? GTK_FILE_CHOOSER_ACTION_SAVE
                 : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                              : GTK_FILE_CHOOSER_ACTION_OPEN),
            nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        if (const std::string def = text("defaultPath"); !def.empty()) {
            if (save)
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser),
                                                  std::filesystem::path(def).filename().c_str());
            if (std::filesystem::path(def).is_absolute())
                gtk_file_chooser_set_current_folder(
                    GTK_FILE_CHOOSER(chooser), std::filesystem::path(def).parent_path().c_str());
        }
        if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
            for (const auto& f : *filters) {
                if (!f.is_object()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, json_string_member(f, "name").c_str());
                if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
                    for (const auto& e : *exts)
                        if (e.is_string())
                            gtk_file_filter_add_pattern(filter,
                                                        ("*." + e.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
            }
        }
        auto* holder = new DialogHolder(reply, multiple);
        g_signal_connect(
            chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* h = static_cast<DialogHolder*>(data);
                Json result = nullptr;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                    Json list = Json::array();
                    for (GSList* l = files; l; l = l->next) {
                        list.push_back(static_cast<char*>(l->data));
                        g_free(l->data);
                    }
                    g_slist_free(files);
                    if (h->second)
                        result = list;
                    else if (!list.empty())
                        result = list[0];
                }
                h->first->answer(json::json_to_text(result));
                delete h;
                g_object_unref(d);
            }),
            holder);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        return;
    }
    if (cmd == "plugin:clipboard|write_text") {
        const std::string t = text("text");
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(cb, t.data(), static_cast<gint>(t.size()));
        gtk_clipboard_store(cb);
        reply->answer(std::string("null"));
        return;
    }
    if (cmd == "plugin:clipboard|read_text") {
        auto* holder = new std::shared_ptr<PendingReply>(reply);
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            +[](GtkClipboard*, const gchar* t, gpointer data) {
                auto* h = static_cast<std::shared_ptr<PendingReply>*>(data);
                (*h)->answer(json::json_to_text(t ? Json(t) : Json("")));
                delete h;
            },
            holder);
        return;
    }
    if (cmd == "plugin:opener|open_url") {
        const std::string url = text("url");
        if (!allowed_url(url)) {
            reply->answer(fail("Only mailto:, tel:, http: and https: addresses can be opened."));
            return;
        }
        auto* holder = new std::shared_ptr<PendingReply>(reply);
        g_app_info_launch_default_for_uri_async(
            url.c_str(), nullptr, nullptr,
            +[](GObject*, GAsyncResult* res, gpointer data) {
                auto* h = static_cast<std::shared_ptr<PendingReply>*>(data);
                GError* error = nullptr;
                if (g_app_info_launch_default_for_uri_finish(res, &error)) {
                    (*h)->answer(std::string("null"));
                } else {
                    (*h)->answer(fail(std::string("The address could not be opened: ") +
                                      (error ? error->message : "")));
                    g_clear_error(&error);
                }
                delete h;
            },
            holder);
        return;
    }
    if (cmd == "plugin:opener|reveal_item_in_dir") {
        const std::filesystem::path path = text("path");
        if (!path.is_absolute()) {
            reply->answer(fail("The file to show must be given with its full path."));
            return;
        }
        char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        const char* uris[] = {uri, nullptr};
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GError* error = nullptr;
        GVariant* r = bus ? g_dbus_connection_call_sync(
                                bus, "org.freedesktop.FileManager1",
                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                          : nullptr;
        if (r) {
            g_variant_unref(r);
            reply->answer(std::string("null"));
        } else {
            g_clear_error(&error);
            char* dir = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
            if (dir && g_app_info_launch_default_for_uri(dir, nullptr, &error)) {
                reply->answer(std::string("null"));
            } else {
                reply->answer(fail(std::string("The folder could not be shown: ") +
                                   (error ? error->message : "")));
                g_clear_error(&error);
            }
            g_free(dir);
        }
        if (bus) g_object_unref(bus);
        g_free(uri);
        return;
    }
    if (cmd == "plugin:notification|notify") {
        notify(text("title"), text("body"));
        reply->answer(std::string("null"));
        return;
    }
    if (cmd == "plugin:window|set_title") {
        if (window_) gtk_window_set_title(GTK_WINDOW(window_), text("title").c_str());
        reply->answer(std::string("null"));
        return;
    }
    reply->answer(fail(app::not_found_text(cmd)));
}

Status Desktop::build() {
    if (context_.windows.empty()) return fail("The application context defines no window.");
    const app::WindowDef& def = context_.windows.front();

    data_dir_ = app::resolve_data_dir();
    if (data_dir_) {
        if (auto made = app::ensure_private_dir(*data_dir_); !made)
            lg.warn("{} ({})", made.message(), made.error().cause);
    }

    app_ = std::make_shared<app::App>();
    app_->shell = shared_from_this();
    app_->executor = runtime::shared_runtime().executor();
    app::register_app_commands(table_);

    notify_init("Vantrel");

    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        web, kAppScheme,
        +[](WebKitURISchemeRequest* r, gpointer self) {
            static_cast<Desktop*>(self)->serve_app(r);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        web, "tiles",
        +[](WebKitURISchemeRequest* r, gpointer self) {
            static_cast<Desktop*>(self)->serve_tiles(r);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    for (const char* scheme : {kAppScheme, "tiles"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridge_script(key_);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, "script-message-with-reply-received::vantrel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<Desktop*>(self)->on_message(value, reply);
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vantrel",
                                                                           nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("VANTREL_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The page stays on our origin: other addresses open only through the opener, on request.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitURIRequest* req = webkit_navigation_action_get_request(
                             webkit_navigation_policy_decision_get_navigation_action(nav));
                         const std::string uri = webkit_uri_request_get_uri(req);
                         const bool ours =
                             uri.rfind(std::string(kOrigin) + "/", 0) == 0 || uri == kOrigin;
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), def.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), def.width, def.height);
    GdkGeometry geometry{};
    geometry.min_width = def.min_width;
    geometry.min_height = def.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         return static_cast<Desktop*>(self)->on_close_request();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* d = static_cast<Desktop*>(self);
                         d->window_ = nullptr;
                         d->view_ = nullptr;
                         d->exit_status_ = 0;
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);
    for (int sig : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            sig,
            +[](gpointer self) -> gboolean {
                static_cast<Desktop*>(self)->quit_from_tray();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    const std::string url = std::string(kOrigin) + "/" + def.url;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

int Desktop::run() {
    gtk_main();
    if (tray_) {
        g_object_unref(tray_);
        tray_ = nullptr;
    }
    if (window_) gtk_widget_destroy(window_);
    notify_uninit();
    return exit_status_;
}

}  // namespace

int run_desktop(app::AppContext context) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "error while running Vantrel: the random generator is unavailable\n");
        return 101;
    }
    g_set_prgname("vantrel");
    g_set_application_name("Vantrel");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while running Vantrel: cannot open the display\n");
        return 101;
    }
    auto desktop = std::make_shared<Desktop>(std::move(context));
    if (auto built = desktop->build(); !built) {
        std::fprintf(stderr, "error while running Vantrel: %s\n", built.message().c_str());
        return 101;
    }
    return desktop->run();
}

}  // namespace vantrel::shell
