/*
 * Gets a firmware image into memory from a file on disk or a published release. A file is read
 * whole, then sorted by its extension; a release starts with its manifest, which helps settle
 * whether one UF2 file or a planned set of ESP32 images is downloaded. On either way a UF2 image
 * passes whole_uf2 last, and a failed step ends the work with its error, so no partly filled image
 * is returned.
 */
#include "firmware/prepare.h"

#include <fmt/format.h>

#include "firmware/downloads.h"
#include "firmware/uf2_image.h"
#include "runtime/runtime.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"

namespace vantrel::firmware {

namespace {

constexpr const char* kWhichFiles = "Vantrel can flash .bin, .uf2 and .zip firmware files";

// A UF2 image from any source is whole, or refused before a road touches the radio.
Result<PreparedImage> whole_uf2(Result<PreparedImage> prepared) {
    if (prepared)
        if (const auto* uf2 = std::get_if<Uf2Image>(&*prepared))
            VANTREL_TRY(check_uf2_image(uf2->name, uf2->bytes));
    return prepared;
}

Result<PreparedImage> from_file(const EventSink& sink, const FlashRequest& request,
                                ChipFamily family, const std::string& name, Bytes content) {
    const std::string lower = fold_case(name);
    // With a shorter name `size() - 4` would wrap round and substr would throw.
    if (lower.size() < 4) return fail(kWhichFiles);
    const std::string_view ext = std::string_view(lower).substr(lower.size() - 4);
    if (ext == ".uf2") return PreparedImage{Uf2Image{name, std::move(content)}};
    if (ext == ".bin") {
        // Emptiness is tested first because an empty file has no content[0].
        if (content.empty() || content[0] != 0xE9)
            return fail(
                fmt::format("{} doesn't look like an ESP32 firmware image", one_line(name)));
        // The name alone tells the two kinds apart: "fw.factory.bin" is planned at 0, "fw.bin" at
        // 0x10000. A factory file is taken in either mode, so an update with one is planned at 0
        // as well.
        const bool factory = lower.ends_with(".factory.bin");
        if (!factory && request.mode == InstallMode::Full)
            return fail(fmt::format(
                "A full install needs the .factory.bin file. {} is an app-only image: choose "
                "Update, or pick the factory file.",
                one_line(name)));
        if (!factory)
            flash_progress(
                sink, "prepare",
                "Flashing an app-only image at 0x10000; the OTA loader is left as it is.",
                std::nullopt);
        // The size is read here, before `content` is moved into the part below.
        ManifestFile file{name, std::nullopt, content.size(), std::nullopt};
        Esp32Images images;
        images.parts.push_back(
            Esp32Part{PlannedImage{std::move(file), "firmware", factory ? 0u : 0x10000u},
                      std::move(content)});
        return PreparedImage{std::move(images)};
    }
    if (ext == ".zip") return extract_release_zip(std::move(content), sink, request, family);
    return fail(kWhichFiles);
}

}  // namespace

std::string firmware_file_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/tmp/fw.bin//" has become "/tmp/fw.bin" by now and gives "fw.bin". The loop leaves "/"
    // alone, and nothing follows its slash, so a root gives "".
    const auto at = path.rfind('/');
    const std::string_view last = at == std::string_view::npos ? path : path.substr(at + 1);
    if (last == ".." || last == "/" || last.empty()) return {};
    return utf8::decode_lossy(last);
}

runtime::Task<Result<Bytes>> read_chosen_firmware(const Firmware& fw, std::string path_text) {
    const std::string name = firmware_file_name(path_text);
    const std::filesystem::path path(path_text);
    // The lambda borrows `path` from this coroutine's frame, which lasts through the await; `fw`
    // is the caller's and has to outlive the task.
    auto read = co_await runtime::run_blocking([&] {
        return vault::read_whole_file(path, fw.max_chosen_file_bytes, vault::Links::follow);
    });
    if (!read) {
        if (read.kind() == ErrorKind::too_large)
            co_return fail(ErrorKind::too_large, fmt::format("{} is too large", one_line(name)));
        // The file helper names the whole path, as its escaper shows it; the message names the
        // file.
        std::string reason = read.message();
        // Has to match the helper's wording exactly. "Couldn't read /tmp/fw.bin: denied" is cut to
        // "denied" and told as "Couldn't read fw.bin: denied"; without a match the helper's whole
        // message becomes the reason.
        const std::string prefix = "Couldn't read " + shown_path(path) + ": ";
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        co_return couldnt_read_firmware_error(name, reason);
    }
    // The result has two layers: a read can succeed and still hold no content, which stands for a
    // missing file. `**read` below takes off both.
    if (!*read) co_return couldnt_read_firmware_error(name, "there is no such file");
    co_return std::move(**read);
}

runtime::Task<Result<PreparedImage>> prepare_firmware_image(const Firmware& fw,
                                                            const EventSink& sink,
                                                            const FlashRequest& request,
                                                            ChipFamily family) {
    if (const auto* file = std::get_if<FileSource>(&request.source)) {
        auto read = co_await read_chosen_firmware(fw, file->path);
        VANTREL_CO_TRY_ASSIGN(bytes, std::move(read));
        co_return whole_uf2(
            from_file(sink, request, family, firmware_file_name(file->path), std::move(bytes)));
    }

    const auto& version = std::get<ReleaseSource>(request.source).version;
    if (!request.board) co_return fail(std::string(kNoBoardChosen));
    auto fetched = co_await download_firmware(fw, version, *request.board);
    VANTREL_CO_TRY_ASSIGN(manifest, std::move(fetched));

    if (!takes_esp32_road(family, manifest)) {
        const ManifestFile* uf2 = first_uf2_file(manifest);
        if (!uf2) co_return fail("This build has no UF2 file");
        auto got = co_await download_firmware_file(fw, version, *uf2, download_progress(sink));
        VANTREL_CO_TRY_ASSIGN(bytes, std::move(got));
        co_return whole_uf2(PreparedImage{Uf2Image{uf2->name, std::move(bytes)}});
    }

    // Planned before any image is fetched, so a manifest that lacks the main one fails without
    // those downloads.
    auto planned = esp32_image_plan(manifest, request.mode);
    VANTREL_CO_TRY_ASSIGN(plan, std::move(planned));
    Esp32Images images;
    images.layout_end = partitions_end(manifest);
    const std::size_t n = plan.size();
    // Parts are fetched in plan order, which is also the write order. The text counts from 1 and
    // the progress index from 0.
    for (std::size_t k = 0; k < n; ++k) {
        std::string message = fmt::format("Downloading {} ({}/{})", plan[k].label, k + 1, n);
        auto got = co_await download_firmware_file(
            fw, version, plan[k].file, file_set_progress(sink, std::move(message), k, n));
        VANTREL_CO_TRY_ASSIGN(bytes, std::move(got));
        // plan[k] is moved only now, since the download above still reads its file entry.
        images.parts.push_back(Esp32Part{std::move(plan[k]), std::move(bytes)});
    }
    co_return PreparedImage{std::move(images)};
}

Error couldnt_read_firmware_error(std::string_view name, std::string_view cause) {
    return fail(fmt::format("Couldn't read {}: {}", one_line(name), cause));
}

}  // namespace vantrel::firmware
