/*
 * Keeps what the shell is asked for in memory and passes each event on to an optional listener.
 * One mutex guards the records, the tray flags and the listener, and the accessors return copies,
 * so a caller can inspect them while other threads go on emitting.
 */
#include "app/fake_shell.h"

#include <nlohmann/json.hpp>

#include "json/json_parse.h"
#include "json/json_text.h"

namespace vantrel::app {

void FakeShell::emit(std::string_view event, JsonPayload payload) {
    std::function<void(const Event&)> listener;
    // Taken before the payload is moved into the tree on the next line; the other order would read
    // a moved-from payload.
    std::string text = json::payload_text(payload);
    Event e{std::string(event), json::payload_tree(std::move(payload)), std::move(text)};
    {
        std::lock_guard lock(mutex_);
        if (kept_events_ > 0) events_.push_back(e);
        // With a limit of 3, the fourth event drops the oldest; with 0 nothing was pushed, so the
        // empty deque is not popped.
        if (events_.size() > kept_events_) events_.pop_front();
        listener = listener_;
    }
    // Called through a copy and outside the lock, so a listener may call back into this shell
    // without deadlocking.
    if (listener) listener(e);
}

bool FakeShell::create_tray_icon() {
    std::lock_guard lock(mutex_);
    if (!tray_supported_) return false;
    if (!tray_) {
        tray_ = true;
        // Counts creations, not requests: asking again while the icon exists adds nothing.
        ++tray_created_;
    }
    return true;
}

void FakeShell::remove_tray_icon() {
    std::lock_guard lock(mutex_);
    tray_ = false;
}

void FakeShell::show_main_window() {}

void FakeShell::notify(std::string_view title, std::string_view body) {
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(title, body);
}

void FakeShell::exit(int) {}

void FakeShell::set_listener(std::function<void(const Event&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void FakeShell::set_tray_supported(bool supported) {
    std::lock_guard lock(mutex_);
    tray_supported_ = supported;
}

std::vector<FakeShell::Event> FakeShell::events() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}
bool FakeShell::tray_present() const {
    std::lock_guard lock(mutex_);
    return tray_;
}
int FakeShell::tray_created() const {
    std::lock_guard lock(mutex_);
    return tray_created_;
}
std::vector<std::pair<std::string, std::string>> FakeShell::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

}  // namespace vantrel::app
