// Sinks that deliver to the page through the shell.
#pragma once

#include <memory>
#include <string>

#include "json/json_fwd.h"
#include "runtime/event_sink.h"

namespace vantrel::app {

class Shell;

using vantrel::EventSink;

// A sink that emits `event` to the page with the payload {"type", "data"}, in that order.
EventSink wrapped_sink(std::shared_ptr<Shell> shell, std::string event);

}  // namespace vantrel::app
