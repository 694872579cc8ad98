/*
 * Chooses the folder firmware is kept in and vets the texts that become file names or parts of a
 * URL. The folder search ends in an empty path when no place will do, and firmware_cache_dir
 * refuses an empty folder with an error. A version goes through trim_version before
 * check_version_text, which wants a digit first.
 */
#include "firmware/firmware.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/text.h"
#include "vault/files.h"

namespace vantrel::firmware {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as missing; a relative one would move with the
// working directory.
std::optional<fs::path> absolute_env(const EnvLookup& env, std::string_view name) {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    fs::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// A folder under the temporary folder that only this user can use: created 0700, or existing as
// a real folder (no link) of this user.
std::optional<fs::path> private_temp_folder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    const fs::path mine = base / fmt::format("vantrel-{}", ::geteuid());
    // An existing entry is no failure yet: the checks below decide whether it can be used.
    if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    // lstat looks at a link itself rather than its target, so a link fails the S_ISDIR test.
    if (::lstat(mine.c_str(), &st) != 0) return std::nullopt;
    // Any right for group or others rules the folder out: 0750 & 077 leaves 050.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    return mine;
}

}  // namespace

// The first usable place wins. Only the last resort touches the disk, as it makes its folder in
// the temporary one.
fs::path resolve_firmware_folder(const std::optional<fs::path>& data_dir, const EnvLookup& env) {
    if (data_dir && !data_dir->empty()) return *data_dir / "firmware";
    if (auto cache = absolute_env(env, "XDG_CACHE_HOME")) return *cache / "vantrel" / "firmware";
    if (auto home = absolute_env(env, "HOME")) return *home / ".cache" / "vantrel" / "firmware";
    if (auto mine = private_temp_folder()) return *mine / "firmware";
    return {};
}

// Found from the running executable, so the working directory doesn't matter; empty if the link
// can't be read.
fs::path shipped_resources_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path() / "resources";
}

Result<fs::path> firmware_cache_dir(const Firmware& fw) {
    if (fw.folder.empty()) return fail("There is no folder of yours to keep firmware in");
    // A folder that can't be made is reported by the reads and writes that follow.
    (void)vault::create_private_folders(fw.folder);
    return fw.folder;
}

Status check_path_component(std::string_view text, std::string_view what) {
    bool bad = text.empty() || text == "." || text == "..";
    // Bytes from 0x80 up, as in UTF-8 names, pass; without the cast a signed char would put them
    // below 0x20.
    for (const char c : text)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) bad = true;
    if (text.size() >= 2 && text[1] == ':') bad = true;  // a drive prefix
    if (bad)
        return fail(
            fmt::format("The {} \"{}\" can't be used as a file name", what, one_line(text)));
    return {};
}

Status check_version_text(std::string_view version) {
    constexpr std::size_t kMaxVersionBytes = 48;
    // The empty text (or "v" alone, trimmed) would ask the server for "/fw//firmware-.json".
    bool fits = !version.empty() && version.size() <= kMaxVersionBytes && version[0] >= '0' &&
                version[0] <= '9';
    for (const char c : version)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '_'))
            fits = false;
    if (!fits)
        return fail(
            fmt::format("\"{}\" isn't a firmware version (like 2.7.15)", one_line(version, 64)));
    return {};
}

// For one segment, not a whole path: "/" becomes %2F. A "%" becomes %25, so encoding twice changes
// the text.
std::string percent_encode(std::string_view segment) {
    std::string out;
    for (const char c : segment) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", u);
    }
    return out;
}

// Strips every leading "v" but no "V". The result views the caller's text and must not outlive it.
std::string_view trim_version(std::string_view version) {
    while (version.starts_with('v')) version.remove_prefix(1);
    return version;
}

}  // namespace vantrel::firmware
