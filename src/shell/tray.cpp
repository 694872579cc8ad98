// The tray icon: shown while scripts run with the window closed; its menu shows the window or
// quits.
#include "app/app_commands.h"
#include "log/log.h"
#include "shell/desktop_impl.h"

namespace vantrel::shell {

namespace {

const log::Target tray_log{"vantrel_zozi_lib::app"};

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
