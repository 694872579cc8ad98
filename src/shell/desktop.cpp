#include "shell/desktop.h"

#include <libnotify/notify.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "app/data_dir.h"
#include "log/log.h"
#include "platform/gpu.h"
#include "runtime/runtime.h"
#include "shell/desktop_impl.h"

namespace vantrel::shell {

namespace {

const log::Target desktop_log{"vantrel_zozi_lib::app"};

std::string random_key() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

}  // namespace

Desktop::Desktop(app::AppContext context)
    : context_(std::move(context)),
      key_(random_key()),
      main_thread_(std::this_thread::get_id()),
      opener_(platform::desktop_opener()) {}

Desktop::~Desktop() {
    if (tray_) g_object_unref(tray_);
}

void Desktop::exit(int status) {
    on_main([this, status] {
        exit_status_ = status;
        gtk_main_quit();
    });
}

Status Desktop::build() {
    if (context_.windows.empty()) return fail("The application context defines no window.");
    const app::WindowDef& def = context_.windows.front();

    data_dir_ = app::resolve_data_dir();
    if (data_dir_) {
        if (auto made = app::ensure_private_dir(*data_dir_); !made)
            desktop_log.warn("{} ({})", made.message(), made.error().cause);
    }
    application_ = VANTREL_TRY_VALUE(setup::setup_app(
        shared_from_this(), runtime::shared_runtime().executor(),
        [](app::App& app) { app.states.manage(std::make_shared<setup::ServeCommandPipe>()); }));

    notify_init("Vantrel");
    register_schemes();
    build_view(build_bridge());
    build_window(def);
    watch_signals();

    const std::string url = std::string(kOrigin) + "/" + def.url;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

int Desktop::run() {
    gtk_main();
    if (frame_timer_) g_source_remove(frame_timer_);
    frame_timer_ = 0;
    if (tray_) {
        g_object_unref(tray_);
        tray_ = nullptr;
    }
    if (window_) gtk_widget_destroy(window_);
    // Every way out of the main loop (the window, the tray, a signal) closes and saves the
    // history before the process ends; then no task outlives the application it uses. No
    // request holds the quit: those waiting are dropped, and a command still reading a slow
    // file is left to the end of the process.
    const std::size_t lanes_busy = commands_.abandon() + tiles_.abandon();
    const std::size_t off_lane_busy = setup::end_application(application_);
    runtime::shared_runtime().stop();
    notify_uninit();
    if (lanes_busy + off_lane_busy > 0) {
        desktop_log.info("Vantrel stopped with {} request(s) still running",
                         lanes_busy + off_lane_busy);
        std::fflush(nullptr);
        std::_Exit(exit_status_);
    }
    return exit_status_;
}

void prepare_web_environment() {
    // Without a render node, the web view's GPU painting runs on a software rasteriser, which
    // compiles each of its shaders before the first frame: seconds at start for what painting on
    // the CPU draws at once. A choice the user made in the environment stands.
    if (!platform::has_render_node()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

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
