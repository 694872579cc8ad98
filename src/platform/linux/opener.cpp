// The opener on Linux: GIO's default handlers, and the freedesktop FileManager1 interface on the
// session bus for showing a file. Every step is asynchronous, so the window's thread never waits.
#include <gio/gio.h>

#include <memory>

#include "log/log.h"
#include "platform/opener.h"

namespace vantrel::platform {

namespace {

const log::Target opener_log{"vantrel_zozi_lib::app"};

// After this wait the reveal gives up on the file manager and opens the folder instead.
constexpr int kShowItemsTimeoutMs = 5000;

std::string launch_error_text(GError* error) {
    return error ? error->message : "";
}

// Opens `uri` with its default handler; `failure` leads the error text.
void launch_default(const std::string& uri, std::string failure, Opener::Done done) {
    // The callback runs after launch_default has returned, so what it needs travels in a heap Job
    // passed as user data.
    struct Job {
        std::string failure;
        Opener::Done done;
    };
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer data) {
            // Takes the Job back first, so it is freed on both the success and the failure path.
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(res, &error)) {
                job->done({});
            } else {
                job->done(fail(job->failure + launch_error_text(error)));
                g_clear_error(&error);
            }
        },
        new Job{std::move(failure), std::move(done)});
}

std::string file_uri(const std::filesystem::path& path) {
    char* raw = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string uri = raw ? raw : "";
    g_free(raw);
    return uri;
}

// One reveal: the file manager's ShowItems, else the folder in its default handler.
struct Reveal {
    std::filesystem::path path;
    Opener::Done done;

    // One Reveal passes through the whole chain: release() hands it to GLib as user data, and the
    // next callback wraps it in a unique_ptr again. There is one owner at a time, and done is
    // moved on or called once. GLib delivers the callbacks on the main context of the thread that
    // started the call, so that context must be running.
    static void start(std::unique_ptr<Reveal> self) {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Reveal::on_bus, self.release());
    }

    static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Reveal> self(static_cast<Reveal*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(res, &error);
        if (!bus) {
            opener_log.debug("no session bus for the file manager: {}", launch_error_text(error));
            g_clear_error(&error);
            return open_folder(std::move(self));
        }
        const std::string uri = file_uri(self->path);
        // The "^as" part of the format below reads this array up to the null and copies the
        // strings, so both locals may go when on_bus returns.
        const char* uris[] = {uri.c_str(), nullptr};
        g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems",
                               g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               kShowItemsTimeoutMs, nullptr, &Reveal::on_shown, self.release());
        // Drops only the reference from g_bus_get_finish; the pending call holds its own.
        g_object_unref(bus);
    }

    static void on_shown(GObject* bus, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Reveal> self(static_cast<Reveal*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &error);
        if (reply) {
            g_variant_unref(reply);
            return self->done({});
        }
        // A missing file manager, a time-out and a refusal all land here and are only logged,
        // because the folder can still be opened.
        opener_log.debug("the file manager did not show the file: {}", launch_error_text(error));
        g_clear_error(&error);
        open_folder(std::move(self));
    }

    static void open_folder(std::unique_ptr<Reveal> self) {
        // Opens the parent without selecting the item: for /home/a/b.txt the folder shown is
        // /home/a. An error here is the one the caller gets.
        launch_default(file_uri(self->path.parent_path()),
                       "The folder could not be shown: ", std::move(self->done));
    }
};

class DesktopOpener final : public Opener {
  public:
    void open_url(const std::string& url, Done done) override {
        // A refused address calls done before open_url returns, while a launch calls it later from
        // the main context. Callers must cope with both orders; reveal_item behaves the same way.
        if (auto allowed = check_openable_url(url); !allowed) return done(std::move(allowed));
        launch_default(url, "The address could not be opened: ", std::move(done));
    }

    void reveal_item(const std::filesystem::path& path, Done done) override {
        if (auto allowed = check_revealable_path(path); !allowed) return done(std::move(allowed));
        Reveal::start(std::make_unique<Reveal>(Reveal{path, std::move(done)}));
    }
};

}  // namespace

std::shared_ptr<Opener> desktop_opener() {
    return std::make_shared<DesktopOpener>();
}

}  // namespace vantrel::platform
