// What the core asks of the desktop shell. The GTK window implements it; tests and the
// development host use FakeShell. Every member may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_fwd.h"

namespace vantrel::app {

class Shell {
  public:
    virtual ~Shell() = default;

    // Delivers an event to the page, in call order; pre-written text goes as it stands.
    // Failures are ignored.
    virtual void emit(std::string_view event, JsonPayload payload) = 0;
    // The per-user data folder, or nothing when it cannot be named.
    virtual std::optional<std::filesystem::path> data_dir() const = 0;
    // Creates the tray icon unless it exists; true when it exists afterwards.
    virtual bool create_tray_icon() = 0;
    // Removes the tray icon; nothing happens when there is none.
    virtual void remove_tray_icon() = 0;
    // Shows, un-minimises and focuses the main window; nothing when there is none.
    virtual void show_main_window() = 0;
    // A desktop notification; failures are ignored.
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // Ends the application with this exit status.
    virtual void exit(int status) = 0;
};

}  // namespace vantrel::app
