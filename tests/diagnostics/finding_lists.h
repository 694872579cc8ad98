// Looking findings up in a list by id, for the diagnostics tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/findings.h"

namespace vantrel::diagnostics::testing {

inline const Finding* find(const std::vector<Finding>& list, std::string_view id) {
    for (const auto& f : list)
        if (f.id == id) return &f;
    return nullptr;
}

inline std::vector<std::string> ids(const std::vector<Finding>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.id);
    return out;
}

}  // namespace vantrel::diagnostics::testing
