// A private scratch folder for one benchmark run, under $TMPDIR (or /tmp).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::bench {

// A new empty folder named after `name`, or an empty path when none could be made.
inline std::filesystem::path make_bench_folder(std::string_view name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                           (std::string(name) + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace vantrel::bench
