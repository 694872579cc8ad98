/*
 * Finds UF2 bootloader drives by trying to read the info file at the root of each mounted volume.
 * A volume whose file is missing, too long or not UTF-8 is passed over without an error; from the
 * others come the model, the board id and a family guessed by searching the text. The overloads
 * feed one another, from the system's volume list through a replaceable lister to the scan itself.
 */
#include "discovery/uf2_drives.h"

#include <array>
#include <fstream>

#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::discovery {

namespace fs = std::filesystem;

Uf2Info parse_info_uf2(std::string_view text) {
    Uf2Info info;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a line break takes all that is left, and the emptied text ends the
        // loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The prefixes match case-sensitively at the line start, and 6 and 9 are their lengths:
        // "Model: X" gives "X".
        if (line.starts_with("Model:"))
            info.model = std::string(trim(line.substr(6)));
        else if (line.starts_with("Board-ID:"))
            info.board_id = std::string(trim(line.substr(9)));
    }
    return info;
}

BoardFamily uf2_family_guess(std::string_view board_id, std::string_view file_text) {
    // The needles are ASCII letters and digits, which no non-ASCII character lower-cases to,
    // so ASCII folding finds exactly what full Unicode lower-casing would.
    std::string text = ascii_lowercase(board_id);
    // The space keeps a needle from forming across the seam, as "rp" at the id's end and "2" at
    // the text's start would.
    text += ' ';
    text += ascii_lowercase(file_text);
    static constexpr std::array<std::pair<std::string_view, BoardFamily>, 6> kNeedles = {{
        {"nrf52", BoardFamily::nrf52},
        {"nrfx", BoardFamily::nrf52},
        {"nrf5", BoardFamily::nrf52},
        {"rp2", BoardFamily::rp2040},
        {"raspberry", BoardFamily::rp2040},
        {"esp32", BoardFamily::esp32},
    }};
    // Needle order decides, not position: a text naming esp32 first and nrf52 later is still
    // nrf52.
    for (const auto& [needle, family] : kNeedles)
        if (text.find(needle) != std::string::npos) return family;
    return BoardFamily::unknown;
}

namespace {

// The whole file when it is at most kMaxInfoUf2Bytes and valid UTF-8.
std::optional<std::string> read_info_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit, so a file of exactly 65536 bytes is told from a longer one
    // without reading the rest.
    std::string text(kMaxInfoUf2Bytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end early sets the fail and end flags for a normal short file, so only a real
    // read error is tested.
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxInfoUf2Bytes || !utf8::valid(text)) return std::nullopt;
    return text;
}

// Strips trailing separators before taking the last part: "/media/BOARD/" gives "BOARD". A bare
// root has no last part and is shown whole.
std::string label_of(const std::string& mount_text) {
    fs::path p(mount_text);
    while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
    const std::string name = p.filename().string();
    return name.empty() ? mount_text : name;
}

}  // namespace

std::vector<Uf2Drive> scan_uf2_drives(const std::vector<platform::MountedVolume>& volumes) {
    std::vector<Uf2Drive> out;
    for (const auto& v : volumes) {
        const auto text = read_info_file(fs::path(v.mount_path) / "INFO_UF2.TXT");
        if (!text) continue;
        const Uf2Info info = parse_info_uf2(*text);
        // The file above is opened by the raw path; this decoded text is for the entry. Two paths
        // that decode to the same text count as one mount, and the first wins.
        std::string mount = utf8::decode_lossy(v.mount_path);
        bool seen = false;
        for (const auto& d : out) seen = seen || d.mount == mount;
        if (seen) continue;
        Uf2Drive d;
        d.key = "uf2:" + mount;
        d.label = label_of(mount);
        d.boardId = info.board_id;
        d.model = info.model;
        d.family = uf2_family_guess(info.board_id, *text);
        // Moved last, since the key and the label above are built from it.
        d.mount = std::move(mount);
        d.blockDevice = v.volume_name;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Uf2Drive> scan_uf2_drives(const VolumeLister& lister) {
    auto volumes = lister();
    if (!volumes) return {};
    return scan_uf2_drives(*volumes);
}

std::vector<Uf2Drive> scan_uf2_drives() {
    return scan_uf2_drives([] { return platform::list_mounted_volumes(); });
}

}  // namespace vantrel::discovery
