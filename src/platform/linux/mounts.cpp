// Mounted volumes on Linux from /proc/self/mountinfo.
#include "platform/volumes.h"

#include <fstream>

#include "util/text.h"

namespace vantrel::platform {

namespace {

constexpr std::size_t kMaxMountinfoBytes = 4u << 20;
// Fields past the 64th are dropped; a line whose separator lies beyond them fails the bounds check
// in parse_mountinfo and is skipped.
constexpr std::size_t kMaxFields = 64;

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size() && fields.size() < kMaxFields) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i == line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool removable_file_system(std::string_view type) {
    return type == "vfat" || type == "msdos" || type == "exfat";
}

}  // namespace

// The kernel writes spaces inside a field as octal, which is why a line can be split at spaces
// before decoding. "My\040Disk" becomes "My Disk", since 0*64 + 4*8 + 0 = 32. A backslash without
// three octal digits after it is copied unchanged.
std::string decode_mount_escapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out += static_cast<char>(value);
            // Together with the loop's own step this passes the backslash and its three digits.
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::vector<MountedVolume> parse_mountinfo(std::string_view text) {
    // id parent major:minor root mount-point options [optional fields...] - type source options
    std::vector<MountedVolume> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would read the
        // same line forever.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const auto f = split_spaces(line);
        if (f.size() < 10) continue;
        // The optional fields start at index 6 and vary in number, so the type and source are
        // found from the "-". In "36 35 8:1 / /media/x rw shared:1 - vfat /dev/sdb1 rw" sep is 7,
        // the type f[8] and the source f[9].
        std::size_t sep = 6;
        while (sep < f.size() && f[sep] != "-") ++sep;
        if (sep + 2 >= f.size()) continue;
        if (!removable_file_system(f[sep + 1])) continue;
        std::string source = decode_mount_escapes(f[sep + 2]);
        if (!source.starts_with("/dev/")) continue;
        out.push_back({decode_mount_escapes(f[4]), std::move(source)});
    }
    return out;
}

Result<std::vector<MountedVolume>> list_mounted_volumes(const std::filesystem::path& mountinfo) {
    std::ifstream in(mountinfo, std::ios::binary);
    if (!in) return fail("The mounted drives could not be listed.", shown_path(mountinfo));
    // Read in pieces: the table is read every second and is usually a few KiB.
    std::string text;
    char chunk[16384];
    // The last, short read sets the fail bit but still delivers bytes, so the loop tests gcount
    // and not the stream. The next read then gives 0 and ends it.
    while (text.size() < kMaxMountinfoBytes && in.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Reaching the end also sets the fail bit, so only bad() tells a real read error.
    if (in.bad()) return fail("The mounted drives could not be listed.", shown_path(mountinfo));
    return parse_mountinfo(text);
}

}  // namespace vantrel::platform
