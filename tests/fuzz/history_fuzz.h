// What the harnesses that open a history share: a fresh folder for each input's history, and
// SQLite's own check of the database.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_target.h"
#include "store/store.h"

namespace vantrel::fuzz {

// A fresh folder under the temporary folder, named after the harness, removed with it.
struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(std::string_view harness) {
        std::string name = (std::filesystem::temp_directory_path() /
                            ("vantrel-fuzz-" + std::string(harness) + "-XXXXXX"))
                               .string();
        if (::mkdtemp(name.data()) == nullptr) fault("no temporary folder");
        path = name;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// "ok", or what SQLite's integrity check says first.
inline std::string integrity(store::Store& store) {
    auto conn = store.lock();
    auto stmt = conn->prepare("PRAGMA integrity_check");
    if (!stmt || !stmt->step().value_or(false)) return "no answer";
    return stmt->column_text(0).value_or("?");
}

}  // namespace vantrel::fuzz
