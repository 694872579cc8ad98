// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vantrel::vault::testing {

// Makes a folder with a unique name in the constructor and deletes it in the destructor, so a
// test's files last as long as the object.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "vault-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // Without owner rights on the folder remove_all couldn't list and empty it.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace vantrel::vault::testing
