// EventSink: how components report to the page without knowing the window. A shared callback
// taking an event type and a JSON value; callable from any thread; it never fails its caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/json_text.h"

namespace vantrel::app {

class Shell;

class EventSink {
  public:
    using Fn = std::function<void(std::string_view type, Json data)>;

    EventSink() = default;
    explicit EventSink(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

    // Exceptions from the receiver stop here: emitting never fails towards the caller.
    void operator()(std::string_view type, Json data) const noexcept;
    explicit operator bool() const noexcept { return fn_ != nullptr; }

  private:
    std::shared_ptr<const Fn> fn_;
};

// A sink that emits `event` to the page with the payload {"type", "data"}.
EventSink wrapped_sink(std::shared_ptr<Shell> shell, std::string event);

}  // namespace vantrel::app
