#include "firmware/release_zip.h"

#include <fmt/format.h>

#include <map>

#include "firmware/firmware.h"
#include "firmware/zip_archive.h"
#include "util/text.h"

namespace vantrel::firmware {

namespace {

// The first entry whose base name is `name`, read whole.
Result<Bytes> read_archive_file(const ZipArchive& zip, std::string_view name,
                                std::uint64_t max_bytes = kMaxZipEntryBytes,
                                bool* too_large = nullptr) {
    const auto& names = zip.names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (zip_base_name(names[i]) == name) return zip.read(i, max_bytes, too_large);
    return fail(fmt::format("{} missing from zip", one_line(name)));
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

    // Every listed file the archive carries and reads; the others fail later, when needed, as
    // missing, or as too large when that is why they couldn't be read.
    FileTable table;
    std::map<std::string, Error, std::less<>> too_large;
    std::uint64_t held = 0;
    for (const ManifestFile& file : manifest.files) {
        bool big = false;
        auto bytes = read_archive_file(zip, file.name, kMaxZipEntryBytes, &big);
        if (!bytes) {
            if (big) too_large.insert_or_assign(file.name, std::move(bytes).error());
            continue;
        }
        too_large.erase(file.name);
        held += bytes->size();
        if (held > kMaxBuildBytes) return fail("The files of this build are too large");
        table.insert_or_assign(file.name, std::move(*bytes));
    }

    const auto take = [&](std::string_view name, ProgressFn progress) -> Result<Bytes> {
        if (!table.contains(name))
            if (auto it = too_large.find(name); it != too_large.end()) return it->second;
        return extract_zip_entry(table, name, std::move(progress));
    };

    if (!takes_esp32_road(family, manifest)) {
        const ManifestFile* uf2 = first_uf2_file(manifest);
        if (!uf2) return fail("This build has no UF2 file");
        Bytes bytes =
            VANTREL_TRY_VALUE(take(uf2->name, download_progress(sink)));
        return PreparedImage{Uf2Image{uf2->name, std::move(bytes)}};
    }

    auto plan = VANTREL_TRY_VALUE(esp32_image_plan(manifest, request.mode));
    Esp32Images images;
    const std::size_t n = plan.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::string message = fmt::format("Downloading {} ({}/{})", plan[k].label, k + 1, n);
        Bytes bytes = VANTREL_TRY_VALUE(
            take(plan[k].file.name, file_set_progress(sink, std::move(message), k, n)));
        images.parts.push_back(Esp32Part{std::move(plan[k]), std::move(bytes)});
    }
    return PreparedImage{std::move(images)};
}

Result<Bytes> extract_zip_entry(const FileTable& table, std::string_view name,
                                ProgressFn progress) {
    auto it = table.find(name);
    if (it == table.end()) return fail(fmt::format("{} missing from zip", one_line(name)));
    Bytes copy = it->second;
    if (progress) progress(copy.size(), copy.size());
    return copy;
}

}  // namespace vantrel::firmware
