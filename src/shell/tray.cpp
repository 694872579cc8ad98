// The tray icon: shown while scripts run with the window closed; its menu shows the window or
// quits.
#include "app/app_commands.h"
#include "app/background_scripts.h"
#include "log/log.h"
#include "shell/desktop_impl.h"

namespace vantrel::shell {

namespace {

const log::Target tray_log{"vantrel_zozi_lib::app"};

// How long an icon asked for before the page's first frame waits for that frame at most (a
// hidden window draws none).
constexpr guint kPageFrameWaitMs = 3000;
constexpr guint kTrayAfterFrameMs = 1000;

}  // namespace

bool Desktop::create_tray_icon() {
    return main_sync<bool>([this] { return create_tray_icon_main(); });
}

void Desktop::remove_tray_icon() {
    main_sync<bool>([this] {
        remove_tray_icon_main();
        return true;
    });
}

// Until the page's first frame is on screen, an icon waits for it: making one holds this thread
// a while, and the window would show the page that much later. The page asks after its first
// frame, and the icon is made a moment after the window has drawn that frame; the answer is that
// the icon is shown. A hidden window (closed to the tray) gets its icon at once.
bool Desktop::create_tray_icon_main() {
    if (tray_) return true;
    if (!page_shown_ && view_ && window_ && gtk_widget_get_visible(window_)) {
        wait_for_page_frame();
        return true;
    }
    return make_tray_icon();
}

void Desktop::wait_for_page_frame() {
    tray_pending_ = true;
    if (frame_timer_) return;
    frame_handler_ = g_signal_connect_after(
        view_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
            static_cast<Desktop*>(self)->page_frame_shown();
            return FALSE;
        }),
        this);
    frame_timer_ = g_timeout_add(
        kPageFrameWaitMs,
        +[](gpointer self) -> gboolean {
            auto* d = static_cast<Desktop*>(self);
            d->frame_timer_ = 0;
            d->page_frame_shown();
            return G_SOURCE_REMOVE;
        },
        this);
}

void Desktop::page_frame_shown() {
    if (frame_handler_ && view_) g_signal_handler_disconnect(view_, frame_handler_);
    frame_handler_ = 0;
    if (frame_timer_) g_source_remove(frame_timer_);
    frame_timer_ = 0;
    if (page_shown_) return;
    page_shown_ = true;
    // A moment after the frame being drawn: the window's thread stays free while the page's first
    // frames reach the screen.
    g_timeout_add(
        kTrayAfterFrameMs,
        +[](gpointer self) -> gboolean {
            auto* d = static_cast<Desktop*>(self);
            if (d->tray_pending_) {
                d->tray_pending_ = false;
                (void)d->make_tray_icon();
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

bool Desktop::make_tray_icon() {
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
        tray_log.warn("tray icon: no tray support on this system");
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

void Desktop::remove_tray_icon_main() {
    tray_pending_ = false;
    if (!tray_) return;
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray_);
    tray_ = nullptr;
}

void Desktop::quit_from_tray() {
    app::stop_all_scripts(*application_.app);
    exit_status_ = 0;
    gtk_main_quit();
}

}  // namespace vantrel::shell
