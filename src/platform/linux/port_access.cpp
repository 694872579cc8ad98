// Access by access(2), which honours ACLs and the effective ids; the group from stat(2).
#include "platform/port_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <vector>

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProcEntries = 65536;

std::string group_name(gid_t gid) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, so the buffer then starts at 4096 bytes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 4096);
    struct group entry {};
    struct group* found = nullptr;
    // ERANGE means the entry didn't fit. Doubling from 4096 reaches 1 MiB after eight steps; that
    // size is still tried, and then the loop stops.
    while (getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (std::size_t{1} << 20))
        buf.resize(buf.size() * 2);
    if (found && found->gr_name) return found->gr_name;
    // A group without an entry is shown by its number, so the result is never empty.
    return std::to_string(gid);
}

}  // namespace

PortAccess serial_port_access(const fs::path& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return {};
    PortAccess out;
    out.allowed = ::access(device.c_str(), R_OK | W_OK) == 0;
    out.group = group_name(st.st_gid);
    return out;
}

bool process_running(const fs::path& proc, std::string_view name) {
    std::error_code ec;
    fs::directory_iterator it(proc, ec);
    std::size_t seen = 0;
    for (; !ec && it != fs::directory_iterator() && seen < kMaxProcEntries;
         it.increment(ec), ++seen) {
        const std::string pid = it->path().filename().native();
        // Only all-digit names in the process folder are processes; this passes over entries such
        // as "self" and "meminfo".
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "comm", std::ios::binary);
        char comm[64] = {};
        // A process may end between the listing and this read; gcount is then 0 and the text stays
        // empty. Linux keeps at most 15 characters of a program's name in comm, so `name` has to
        // be given in that cut form.
        in.read(comm, sizeof comm - 1);
        std::string_view text(comm, static_cast<std::size_t>(in.gcount()));
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (text == name) return true;
    }
    return false;
}

}  // namespace vantrel::platform
