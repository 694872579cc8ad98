/*
 * Unpacks an nRF52 update zip held in memory. The path runs from the archive to manifest.json,
 * from its "manifest" and "application" objects to two entry names, and from those names to the
 * bytes of the init packet and the image. Each entry is read under a size cap, and the first step
 * that fails ends the read with its own message.
 */
#include "firmware/dfu.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "firmware/manifest.h"
#include "firmware/records.h"
#include "firmware/zip_archive.h"
#include "json/json_integer.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::firmware {

namespace {

// What an nRF52 can take: its application fits the nRF52840's 1 MiB of flash; an init packet
// is a few hundred bytes.
constexpr std::uint64_t kMaxDfuImageBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxInitPacketBytes = 64 << 10;

// The name comes out of the manifest, so it goes through one_line before it enters a message. Only
// a too_large failure is reworded, with the cap in KiB (1 << 20 bytes shows as 1024); other read
// errors go back as they came.
Result<Bytes> read_named(const ZipArchive& zip, const std::string& name, std::uint64_t max_bytes) {
    auto at = zip.find(name);
    if (!at)
        return fail(fmt::format("Couldn't read {} from the zip (No such file)", one_line(name)));
    auto bytes = zip.read(*at, max_bytes);
    if (!bytes && bytes.kind() == ErrorKind::too_large)
        return fail(fmt::format("{} is larger than an nRF52 radio can take ({} KiB)",
                                one_line(name), max_bytes >> 10));
    return bytes;
}

}  // namespace

Result<DfuPackage> read_dfu_package(std::span<const std::uint8_t> bytes) {
    auto opened = ZipArchive::open(bytes);
    if (!opened) return fail("Not a firmware update package (.zip)", opened.message());
    const ZipArchive& zip = *opened;
    const auto manifest_at = zip.find("manifest.json");
    if (!manifest_at)
        return fail(
            "This zip isn't an nRF52 update package (no manifest.json): use the release's "
            "-ota.zip");
    const Bytes raw = VANTREL_TRY_VALUE(zip.read(*manifest_at, kMaxManifestBytes));
    const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    // The text is a view into `raw`, which therefore has to outlive the parse. Encoding is settled
    // first, so bad bytes get this message rather than a parser's.
    if (!utf8::valid(text)) return fail("manifest.json isn't UTF-8 text");
    const Json doc = VANTREL_TRY_VALUE(parse_document(text, kMaxManifestBytes, "manifest.json"));
    // A root or a "manifest" of the wrong type becomes a null pointer, so those shapes and a
    // missing "application" share one refusal.
    const Json* manifest = doc.is_object() ? json::json_member(doc, "manifest") : nullptr;
    const Json* application =
        (manifest && manifest->is_object()) ? json::json_member(*manifest, "application") : nullptr;
    if (!application) return fail("The package has no application in it");
    // An "application" that is present but not an object gets past the null check above and is
    // refused here, as naming no dat_file.
    auto name_of = [&](const char* key) -> Result<std::string> {
        const Json* v = application->is_object() ? json::json_member(*application, key) : nullptr;
        if (!v || !v->is_string()) return fail(fmt::format("The package names no {}", key));
        return v->get<std::string>();
    };
    const std::string dat = VANTREL_TRY_VALUE(name_of("dat_file"));
    const std::string bin = VANTREL_TRY_VALUE(name_of("bin_file"));
    DfuPackage out;
    out.init_packet = VANTREL_TRY_VALUE(read_named(zip, dat, kMaxInitPacketBytes));
    out.application_image = VANTREL_TRY_VALUE(read_named(zip, bin, kMaxDfuImageBytes));
    // Keeps the sizes promised in the header: an image of exactly 1,024 bytes is refused, one of
    // 1,025 passes.
    if (out.init_packet.empty() || out.application_image.size() <= 1024)
        return fail("The package looks empty");
    return out;
}

}  // namespace vantrel::firmware
