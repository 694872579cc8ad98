/*
 * Turns manifest text into a BoardManifest and works out from it which images go to which flash
 * address. Reading runs from the document to its lists to their entries, and the first problem
 * found ends it with that error. Partition offsets and sizes are kept as text, so a malformed one
 * passes the read and shows only later, as an empty result from parse_hex_u32.
 */
#include "firmware/manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "firmware/firmware.h"
#include "firmware/records.h"
#include "util/hex.h"
#include "util/text.h"

namespace vantrel::firmware {

namespace {

Result<ManifestFile> read_file(const Json& v) {
    VANTREL_TRY(expect_object(v, "struct ManifestFile"));
    ManifestFile f;
    f.name = VANTREL_TRY_VALUE(required_string(v, "name"));
    // The name becomes a cache path and an archive lookup: it must stay one plain name.
    if (!check_path_component(f.name, "file name"))
        return fail(fmt::format(
            "The manifest lists a file named \"{}\", which is not allowed: a file's name must be "
            "a plain name, without folders or \"..\"",
            one_line(f.name)));
    f.md5 = VANTREL_TRY_VALUE(optional_string(v, "md5"));
    f.bytes = VANTREL_TRY_VALUE(optional_u64(v, "bytes"));
    f.part_name = VANTREL_TRY_VALUE(optional_string(v, "part_name"));
    return f;
}

Result<Partition> read_partition(const Json& v) {
    VANTREL_TRY(expect_object(v, "struct Partition"));
    Partition p;
    p.name = VANTREL_TRY_VALUE(required_string(v, "name"));
    p.type = VANTREL_TRY_VALUE(required_string(v, "type"));
    p.subtype = VANTREL_TRY_VALUE(required_string(v, "subtype"));
    p.offset = VANTREL_TRY_VALUE(required_string(v, "offset"));
    p.size = VANTREL_TRY_VALUE(required_string(v, "size"));
    return p;
}

template <class T, class Pred>
const T* first_where(const std::vector<T>& items, Pred pred) {
    // The pointer returned leads into `items`, so it is good only while that vector lives
    // unchanged.
    for (const T& item : items)
        if (pred(item)) return &item;
    return nullptr;
}

// The first entry meeting `first`, else the first meeting `second`.
template <class T, class P1, class P2>
const T* choose(const std::vector<T>& items, P1 first, P2 second) {
    // The whole list is searched with `first` before `second` is tried, so a file marked "app0" at
    // the end of the list beats an earlier one that merely has a fitting name.
    if (const T* hit = first_where(items, first)) return hit;
    return first_where(items, second);
}

bool part_is(const ManifestFile& f, std::string_view name) {
    return f.part_name == name;
}

std::optional<std::uint32_t> offset_of(const Partition* p) {
    if (!p) return std::nullopt;
    return parse_hex_u32(p->offset);
}

}  // namespace

Result<BoardManifest> read_board_manifest(std::string_view text) {
    auto doc = VANTREL_TRY_VALUE(parse_document(text, kMaxManifestBytes, "The manifest"));
    VANTREL_TRY(expect_object(doc, "struct BoardManifest"));
    BoardManifest m;
    m.version = VANTREL_TRY_VALUE(required_string(doc, "version"));
    m.platformio_target = VANTREL_TRY_VALUE(optional_string(doc, "platformioTarget"));
    m.mcu = VANTREL_TRY_VALUE(required_string(doc, "mcu"));
    const Json* files = VANTREL_TRY_VALUE(required_array(doc, "files"));
    m.files = VANTREL_TRY_VALUE(read_list<ManifestFile>(*files, read_file));
    // A manifest without `part` is accepted and leaves the list empty, but a null `part` counts as
    // present and is refused.
    if (doc.contains("part")) {
        const Json* part = VANTREL_TRY_VALUE(required_array(doc, "part"));
        m.part = VANTREL_TRY_VALUE(read_list<Partition>(*part, read_partition));
    }
    return m;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    // Tested after the prefixes are gone, so a bare "0x" gives nothing too. The sign comes after
    // the prefix: "0x+10" reads as 16.
    if (text.empty() || text == "+" || text == "-") return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    auto value = parse_hex_digits(text, 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> partitions_end(const BoardManifest& manifest) {
    constexpr std::uint64_t kRomReach = std::uint64_t{16} << 20;
    std::uint64_t end = 0;
    // One unreadable offset or size voids the whole answer, since the end would then be uncertain.
    // The largest end wins, whatever the order: 0x10000 + 0x200000 and 0x300000 + 0x100000 give
    // 0x400000.
    for (const Partition& p : manifest.part) {
        const auto offset = parse_hex_u32(p.offset);
        const auto size = parse_hex_u32(p.size);
        if (!offset || !size) return std::nullopt;
        // Added in 64 bits: 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and escape the limit below.
        end = std::max(end, std::uint64_t{*offset} + *size);
    }
    // An end of exactly 16 MiB passes, and whatever passes fits the 32-bit cast.
    if (end == 0 || end > kRomReach) return std::nullopt;
    return static_cast<std::uint32_t>(end);
}

bool mcu_is_esp32(const BoardManifest& manifest) {
    return manifest.mcu.starts_with("esp32");
}

// With app0 at 0x10000, app1 at 0x260000 and spiffs at 0x300000, and a file for each, a full
// install gives the factory image at 0, the loader at 0x260000 and the filesystem at 0x300000; an
// update gives the app at 0x10000 and the loader at 0x260000, leaving the filesystem out.
Result<std::vector<PlannedImage>> esp32_image_plan(const BoardManifest& m, InstallMode mode) {
    const auto& files = m.files;
    const ManifestFile* app = choose(
        files, [](const ManifestFile& f) { return part_is(f, "app0"); },
        [](const ManifestFile& f) {
            // ".factory.bin" also ends in ".bin", so without the last test the factory image could
            // be taken for the app and planned at the app's offset.
            return f.name.starts_with("firmware-") && f.name.ends_with(".bin") &&
                   !f.name.ends_with(".factory.bin");
        });
    const ManifestFile* loader = choose(
        files, [](const ManifestFile& f) { return part_is(f, "app1"); },
        [](const ManifestFile& f) {
            return f.name.starts_with("bleota") ||
                   (f.name.starts_with("mt-") && f.name.ends_with("-ota.bin"));
        });
    const ManifestFile* filesystem = choose(
        files, [](const ManifestFile& f) { return part_is(f, "spiffs"); },
        [](const ManifestFile& f) { return f.name.starts_with("littlefs"); });
    const ManifestFile* factory =
        first_where(files, [](const ManifestFile& f) { return f.name.ends_with(".factory.bin"); });

    const auto& parts = m.part;
    const Partition* app_part = choose(
        parts, [](const Partition& p) { return p.name == "app" || p.name == "app0"; },
        [](const Partition& p) { return p.subtype == "ota_0"; });
    const Partition* loader_part = choose(
        parts, [](const Partition& p) { return p.name == "app1"; },
        [](const Partition& p) { return p.subtype == "ota_1"; });
    const Partition* fs_part = choose(
        parts, [](const Partition& p) { return p.name == "spiffs"; },
        [](const Partition& p) { return p.subtype == "spiffs"; });

    std::vector<PlannedImage> plan;
    const auto loader_offset = offset_of(loader_part);
    if (mode == InstallMode::Full) {
        if (!factory) return fail("The manifest lists no factory image");
        plan.push_back({*factory, "firmware", 0});
        if (parts.empty()) return plan;
        // Loader and filesystem are extras: one whose file or readable offset is missing is left
        // out without an error.
        if (loader_offset && loader) plan.push_back({*loader, "update loader", *loader_offset});
        if (const auto at = offset_of(fs_part); at && filesystem)
            plan.push_back({*filesystem, "filesystem", *at});
        return plan;
    }
    if (!app) return fail("The manifest lists no app image");
    // Stands when there are no partitions, none is the app's, or its offset doesn't read.
    std::uint32_t app_at = 0x10000;
    if (!parts.empty())
        if (const auto at = offset_of(app_part)) app_at = *at;
    plan.push_back({*app, "firmware", app_at});
    if (!parts.empty() && loader_offset && loader)
        plan.push_back({*loader, "update loader", *loader_offset});
    return plan;
}

}  // namespace vantrel::firmware
