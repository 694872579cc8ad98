// The main window: its size, closing (to the tray while scripts run), the quit signals, and the
// page's window facility.
#include <glib-unix.h>

#include "app/window_close.h"
#include "shell/desktop_impl.h"
#include "shell/plugins.h"

namespace vantrel::shell {

// Expects `view_` to exist already, since it is packed as the window's child. The window is built
// hidden; show_main_window_main shows it. Both signal handlers hold a plain `this`, so the Desktop
// has to outlive the window.
void Desktop::build_window(const app::WindowDef& def) {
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
    // GTK destroys the child view together with the window, so both pointers are cleared and later
    // calls can test `window_`. gtk_main_quit needs a running loop, hence the level check.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* d = static_cast<Desktop*>(self);
                         d->window_ = nullptr;
                         d->view_ = nullptr;
                         d->exit_status_ = 0;
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);
}

void Desktop::watch_signals() {
    for (int sig : {SIGTERM, SIGINT}) {
        // GLib runs this callback from the main loop instead of inside the signal handler, so it
        // may call ordinary code.
        g_unix_signal_add(
            sig,
            +[](gpointer self) -> gboolean {
                static_cast<Desktop*>(self)->quit_from_tray();
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

void Desktop::show_main_window() {
    // The captured shared pointer keeps the Desktop alive while the call waits.
    on_main([self = shared_from_this()] { self->show_main_window_main(); });
}

void Desktop::show_main_window_main() {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

// The result answers GTK's delete-event: true keeps the window, false lets GTK destroy it, which
// ends the main loop through the destroy handler.
bool Desktop::on_close_request() {
    return app::close_to_tray_notice(*application_.app, [this] {
        if (window_) gtk_widget_hide(window_);
    });
}

void add_window_plugins(PluginTable& table) {
    table.emplace(
        "plugin:window|set_title", +[](const PluginCall& call) {
            // Without a window the title is dropped, but the call is still answered.
            if (GtkWindow* window = call.desktop.window())
                gtk_window_set_title(window, call.text("title").c_str());
            call.reply->answer(std::string("null"));
        });
}

}  // namespace vantrel::shell
