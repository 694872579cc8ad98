#include "firmware/release_zip.h"

#include <fmt/format.h>

#include <map>

#include "firmware/firmware.h"
#include "firmware/zip_archive.h"
#include "util/text.h"

namespace vantrel::firmware {

namespace {

// The first entry whose base name is `name`.
std::optional<std::size_t> entry_by_base_name(const ZipArchive& zip, std::string_view name) {
    const auto& names = zip.names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (zip_base_name(names[i]) == name) return i;
    return std::nullopt;
}

Error missing_from_zip(std::string_view name) {
    return fail(fmt::format("{} missing from zip", one_line(name)));
}

// The first entry whose base name is `name`, read whole.
Result<Bytes> read_archive_file(const ZipArchive& zip, std::string_view name,
                                std::uint64_t max_bytes) {
    const auto at = entry_by_base_name(zip, name);
    if (!at) return missing_from_zip(name);
    return zip.read(*at, max_bytes);
}

// The most one file of the chosen road may unpack to: what the radio's flash can hold (a UF2
// file carries 256 bytes of firmware in each 512-byte block, so twice the flash).
struct EntryCap {
    std::uint64_t bytes;
    std::string_view radio;
};

EntryCap entry_cap(bool esp32_road, ChipFamily family, const BoardManifest& manifest) {
    constexpr std::uint64_t MiB = 1 << 20;
    if (esp32_road) return {16 * MiB, "an ESP32"};  // what the ROM's addresses reach
    if (family == ChipFamily::nrf52 || manifest.mcu.starts_with("nrf52"))
        return {2 * MiB, "an nRF52"};  // 1 MiB of flash in the nRF52840
    if (family == ChipFamily::rp2040 || manifest.mcu.starts_with("rp2"))
        return {8 * MiB, "an RP2040 or RP2350"};  // 4 MiB of flash on the largest boards
    return {8 * MiB, "a UF2"};
}

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool manifest_matches_board(std::string_view entry_name, std::string_view board) {
    const std::string prefix = fmt::format("firmware-{}-", board);
    const std::string_view base = zip_base_name(entry_name);
    return base.size() > prefix.size() && base.starts_with(prefix) && base[prefix.size()] >= '0' &&
           base[prefix.size()] <= '9';
}

const ManifestFile* first_uf2_file(const BoardManifest& manifest) {
    for (const ManifestFile& file : manifest.files)
        if (file.name.ends_with(".uf2")) return &file;
    return nullptr;
}

bool takes_esp32_road(ChipFamily family, const BoardManifest& manifest) {
    return family == ChipFamily::esp32 || mcu_is_esp32(manifest);
}

Result<PreparedImage> extract_release_zip(Bytes archive, const EventSink& sink,
                                          const FlashRequest& request, ChipFamily family) {
    const ZipArchive zip = VANTREL_TRY_VALUE(ZipArchive::open(archive));
    std::vector<const std::string*> manifests;
    for (const std::string& name : zip.names())
        if (name.ends_with(".mt.json")) manifests.push_back(&name);

    const std::string* chosen = nullptr;
    if (manifests.size() == 1) {
        chosen = manifests.front();
    } else if (!request.board) {
        if (manifests.empty())
            return fail(
                "This zip has no firmware manifests (.mt.json); choose the .bin or .uf2 file "
                "inside it instead");
        return fail("This zip has builds for several boards; choose which board yours is");
    } else {
        for (const std::string* name : manifests)
            if (manifest_matches_board(*name, *request.board)) {
                chosen = name;
                break;
            }
        if (!chosen)
            return fail(fmt::format("This zip has no build for {}", one_line(*request.board)));
    }

    const Bytes manifest_bytes =
        VANTREL_TRY_VALUE(read_archive_file(zip, zip_base_name(*chosen), kMaxManifestBytes));
    const BoardManifest manifest = VANTREL_TRY_VALUE(read_board_manifest(as_text(manifest_bytes)));

    // Only the files the road uses are read, each bounded by what the radio can hold.
    const bool esp32 = takes_esp32_road(family, manifest);
    const EntryCap cap = entry_cap(esp32, family, manifest);
    const auto take = [&](std::string_view name, ProgressFn progress) -> Result<Bytes> {
        const auto at = entry_by_base_name(zip, name);
        if (!at) return missing_from_zip(name);
        auto bytes = zip.read(*at, cap.bytes);
        if (!bytes) {
            // Past the cap by its declared size (a mis-sized entry keeps the reader's text).
            if (bytes.kind() == ErrorKind::too_large)
                return fail(
                    fmt::format("{} is larger than the firmware of {} radio can be ({} MiB)",
                                one_line(name), cap.radio, cap.bytes >> 20));
            // An entry that can't be read (encrypted, damaged) counts as absent.
            if (bytes.kind() == ErrorKind::unreadable) return missing_from_zip(name);
            return std::move(bytes).error();
        }
        if (progress) progress(bytes->size(), bytes->size());
        return bytes;
    };

    if (!esp32) {
        const ManifestFile* uf2 = first_uf2_file(manifest);
        if (!uf2) return fail("This build has no UF2 file");
        Bytes bytes = VANTREL_TRY_VALUE(take(uf2->name, download_progress(sink)));
        return PreparedImage{Uf2Image{uf2->name, std::move(bytes)}};
    }

    auto plan = VANTREL_TRY_VALUE(esp32_image_plan(manifest, request.mode));
    Esp32Images images;
    images.layout_end = partitions_end(manifest);
    const std::size_t n = plan.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::string message = fmt::format("Downloading {} ({}/{})", plan[k].label, k + 1, n);
        Bytes bytes = VANTREL_TRY_VALUE(
            take(plan[k].file.name, file_set_progress(sink, std::move(message), k, n)));
        images.parts.push_back(Esp32Part{std::move(plan[k]), std::move(bytes)});
    }
    return PreparedImage{std::move(images)};
}

}  // namespace vantrel::firmware
