// The name of a log level as the console writes it, for tests that keep log records as text.
#pragma once

#include <string_view>

#include "log/log.h"

namespace vantrel::testing {

inline std::string_view level_text(log::Level level) {
    switch (level) {
        case log::Level::off:
            return "OFF";
        case log::Level::error:
            return "ERROR";
        case log::Level::warn:
            return "WARN";
        case log::Level::info:
            return "INFO";
        case log::Level::debug:
            return "DEBUG";
        case log::Level::trace:
            return "TRACE";
    }
    return "?";
}

}  // namespace vantrel::testing
