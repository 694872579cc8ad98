// The bytes of a text, for the functions that take a byte span.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vantrel::testing {

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vantrel::testing
