// A shell without a window, for tests and the development host: it records what the core asks.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell.h"

namespace vantrel::app {

class FakeShell : public Shell {
  public:
    // The newest events kept for inspection by default; older ones are let go, so a long run
    // stays small.
    static constexpr std::size_t kKeptEvents = 4096;

    struct Event {
        std::string name;
        Json payload;      // the payload as a value tree (keys sorted), for inspection
        std::string text;  // the payload's text exactly as the page would receive it
    };

    // `kept_events`: how many of the newest events events() gives; 0 for a shell whose events
    // only go on to its listener.
    explicit FakeShell(std::optional<std::filesystem::path> data_dir = std::nullopt,
                       std::size_t kept_events = kKeptEvents)
        : data_dir_(std::move(data_dir)), kept_events_(kept_events) {}

    void emit(std::string_view event, JsonPayload payload) override;
    std::optional<std::filesystem::path> data_dir() const override { return data_dir_; }
    bool create_tray_icon() override;
    void remove_tray_icon() override;
    void show_main_window() override;
    void notify(std::string_view title, std::string_view body) override;
    void exit(int status) override;

    // Receives every emitted event as well (the development host forwards them).
    void set_listener(std::function<void(const Event&)> listener);
    void set_tray_supported(bool supported);

    // The newest `kept_events` events, oldest first.
    std::vector<Event> events() const;
    bool tray_present() const;
    int tray_created() const;
    std::vector<std::pair<std::string, std::string>> notifications() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> data_dir_;
    std::size_t kept_events_;
    std::function<void(const Event&)> listener_;
    std::deque<Event> events_;
    bool tray_supported_ = true;
    bool tray_ = false;
    int tray_created_ = 0;
    std::vector<std::pair<std::string, std::string>> notifications_;
};

}  // namespace vantrel::app
