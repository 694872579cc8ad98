// Zip archives through libzip and the board manifests they carry: every entry reads or fails
// with a sentence, and a manifest that reads gives an image plan or a sentence, for both kinds
// of install.
#include "firmware/manifest.h"
#include "firmware/zip_archive.h"
#include "fuzz_target.h"

namespace {
namespace zip_fuzz {

using namespace vantrel::firmware;

void plan(std::string_view text) {
    auto manifest = read_board_manifest(text);
    if (!manifest) return;
    (void)mcu_is_esp32(*manifest);
    for (auto mode : {InstallMode::Update, InstallMode::Full})
        (void)esp32_image_plan(*manifest, mode);
    (void)partitions_end(*manifest);
    for (const auto& part : manifest->part) {
        (void)parse_hex_u32(part.offset);
        (void)parse_hex_u32(part.size);
    }
}

}  // namespace zip_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(zip) {
    using namespace vantrel::firmware;
    // The input is a manifest itself, and a zip.
    zip_fuzz::plan(vantrel::fuzz::text_of(data, size));
    auto archive = ZipArchive::open({data, size});
    if (!archive) return 0;
    constexpr std::size_t kEntries = 64;
    for (std::size_t i = 0; i < archive->names().size() && i < kEntries; ++i) {
        (void)zip_base_name(archive->names()[i]);
        auto entry = archive->read(i, kMaxManifestBytes);
        if (entry) zip_fuzz::plan({reinterpret_cast<const char*>(entry->data()), entry->size()});
    }
    return 0;
}
