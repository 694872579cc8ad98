// EventSink: how components report to the page without knowing the window. A shared callback
// taking an event type and a JSON payload (a value tree, or text written beforehand where the
// member order matters on the wire); callable from any thread; it never fails its caller.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "json/json_fwd.h"

namespace vantrel {

class EventSink {
  public:
    using Fn = std::function<void(std::string_view type, JsonPayload data)>;

    EventSink() = default;
    explicit EventSink(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

    // Exceptions from the receiver stop here: emitting never fails towards the caller.
    void operator()(std::string_view type, JsonPayload data) const noexcept;
    explicit operator bool() const noexcept { return fn_ != nullptr; }

  private:
    std::shared_ptr<const Fn> fn_;
};

}  // namespace vantrel
