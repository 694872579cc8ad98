/*
 * Chooses the per-user data folder from environment values and creates folders open only to their
 * owner. Resolving a path creates nothing; ensure_private_dir does that separately.
 */
#include "app/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/text.h"

namespace vantrel::app {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_data_dir(const EnvLookup& env) {
    // An empty or relative value is passed over, and HOME is tried next.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "vantrel";
    if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share" / "vantrel";
    return std::nullopt;
}

std::optional<fs::path> resolve_data_dir() {
    return resolve_data_dir([](std::string_view name) -> std::optional<std::string> {
        if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
        // The user database is asked only when HOME is unset; a HOME that is set but empty is
        // returned as it is and then rejected.
        if (name == "HOME") {
            if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
                return std::string(pw->pw_dir);
        }
        return std::nullopt;
    });
}

Status ensure_private_dir(const fs::path& dir) {
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        // Parts that already exist keep their permissions. EEXIST is also given for a plain file,
        // which is why the finished path is checked with stat below.
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(fmt::format("The folder {} could not be created.", shown_path(built)),
                    std::strerror(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(fmt::format("{} is not a folder.", shown_path(dir)));
    return {};
}

}  // namespace vantrel::app
