// Helpers of the vault tests: plain file access and a storage folder's set of sealed files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "util/secure.h"
#include "vault/sealed.h"
#include "vault/settings.h"

namespace vantrel::vault::testing {

inline constexpr char kService[] = "org.vantrel.test";

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The permission bits of the entry itself (a link is not followed); 0 when it is absent.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The sealed files a storage starts with in these tests: two radios' histories and the scripts.
inline const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"radios/00000001.vault", "radio one"},
    {"radios/0000abcd.vault", "radio two"},
    {"scripts.vault", "scripts"}};

inline void write_files(Storage& storage, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "radios");
    for (const auto& [name, text] : kFiles)
        ASSERT_TRUE(write_sealed_file(storage, folder / name, bytes_of(text))) << name;
}

// Every file of kFiles opens to its text under the storage's key, and no staged file is left.
inline void expect_files(Storage& storage, const std::filesystem::path& folder) {
    for (const auto& [name, text] : kFiles) {
        auto read = read_sealed_file(storage, folder / name);
        ASSERT_TRUE(read) << name << ": " << read.message();
        ASSERT_TRUE(read->has_value()) << name;
        EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), text) << name;
    }
    EXPECT_TRUE(collect_files_with_extension(folder, "rekey").empty());
}

}  // namespace vantrel::vault::testing
