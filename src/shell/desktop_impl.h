// The desktop shell's state, shared by the files of its concepts (window, tray, web view and
// bridge, URI schemes, notifications, the page's facilities). Only src/shell includes it.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/app_context.h"
#include "platform/opener.h"
#include "runtime/worker_pool.h"
#include "setup/setup.h"
#include "shell/event_queue.h"
#include "shell/main_thread.h"

namespace vantrel::shell {

inline constexpr const char* kAppScheme = "vantrel";
inline constexpr const char* kOrigin = "vantrel://localhost";

class Desktop final : public app::Shell, public std::enable_shared_from_this<Desktop> {
  public:
    explicit Desktop(app::AppContext context);
    ~Desktop() override;

    Status build();
    int run();

    // app::Shell
    void emit(std::string_view event, JsonPayload payload) override;
    std::optional<std::filesystem::path> data_dir() const override { return data_dir_; }
    bool create_tray_icon() override;
    void remove_tray_icon() override;
    void show_main_window() override;
    void notify(std::string_view title, std::string_view body) override;
    void exit(int status) override;

    // Main thread only, from here on.
    bool create_tray_icon_main();
    void remove_tray_icon_main();
    void show_main_window_main();
    void quit_from_tray();
    GtkWindow* window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    platform::Opener& opener() { return *opener_; }

  private:
    template <class T>
    T main_sync(std::function<T()> fn) {
        if (std::this_thread::get_id() == main_thread_) return fn();
        std::promise<T> done;
        auto result = done.get_future();
        on_main([&] { done.set_value(fn()); });
        return result.get();
    }

    // Build steps, in order (desktop.cpp runs them).
    void register_schemes();                       // schemes.cpp
    WebKitUserContentManager* build_bridge();      // bridge.cpp
    void build_view(WebKitUserContentManager*);    // bridge.cpp
    void build_window(const app::WindowDef& def);  // window.cpp
    void watch_signals();                          // window.cpp

    void serve_app(WebKitURISchemeRequest* request);
    void serve_tiles(WebKitURISchemeRequest* request);
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void drain_events();
    bool make_tray_icon();
    void wait_for_page_frame();
    // The page's first frame is on screen, or the wait for it ended: a tray icon asked for
    // meanwhile is made a moment later.
    void page_frame_shown();
    bool on_close_request();

    app::AppContext context_;
    std::string key_;
    std::thread::id main_thread_;
    std::optional<std::filesystem::path> data_dir_;
    setup::Application application_;
    std::shared_ptr<platform::Opener> opener_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    AppIndicator* tray_ = nullptr;
    bool tray_pending_ = false;
    bool page_shown_ = false;
    gulong frame_handler_ = 0;
    guint frame_timer_ = 0;
    int exit_status_ = 0;

    EventQueue events_;

    // Synchronous commands run here, in arrival order, off the window's thread.
    runtime::WorkerPool commands_{1, 1024};
    runtime::WorkerPool tiles_{4, 256};
};

}  // namespace vantrel::shell
