/*
 * Fetches release manifests and firmware files over HTTP and keeps checked copies in the cache
 * folder. Both download coroutines first check the text that goes into addresses and paths, since
 * version, board and file names come from outside. A firmware file is served from disk when the
 * stored copy still passes its checks; otherwise fetch_body brings it, the same checks run on the
 * new bytes, and only then is the cache file replaced.
 */
#include "firmware/downloads.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "firmware/catalogue.h"
#include "firmware/esp32_image.h"
#include "util/text.h"
#include "vault/files.h"

namespace vantrel::firmware {

namespace fs = std::filesystem;

runtime::Task<Result<std::string>> fetch_body(const Firmware& fw, std::string url,
                                              std::uint64_t max_bytes, std::string what,
                                              ProgressFn progress) {
    http::Client client = http::http_client(fw.timing);
    http::Request request;
    request.url = url;
    request.max_body = static_cast<std::size_t>(max_bytes);
    request.progress = std::move(progress);
    auto outcome = co_await client.get(std::move(request));
    // The order of the cases matters: an oversized body is named first, then a stall that came
    // with a status, which can tell how far the body got. A stall with status 0 falls through to
    // the client's own text.
    if (auto* fault = std::get_if<http::Fault>(&outcome)) {
        if (fault->too_large) co_return fail(fmt::format("{} is too large", one_line(what)));
        if (fault->stalled && fault->status != 0)
            co_return fail(fmt::format(
                "The download of {} stopped at {} {}bytes: the server sent nothing more for {:g} "
                "seconds. Nothing was kept.",
                one_line(url), fault->received,
                fault->expected ? fmt::format("of {} ", *fault->expected) : std::string(),
                std::chrono::duration<double>(fw.timing.stall).count()));
        co_return fail(fmt::format("{} for url ({})", fault->text, one_line(url)));
    }
    auto& response = std::get<http::Response>(outcome);
    // Only 400 to 599 count as failures, with 499 still "client" and 500 already "server". A
    // response with another status hands over its body like a 200.
    if (response.status >= 400 && response.status <= 599)
        co_return fail(fmt::format("HTTP status {} error ({}) for url ({})",
                                   response.status < 500 ? "client" : "server",
                                   http::status_text(response.status), one_line(url)));
    co_return std::move(response.body);
}

std::string firmware_md5_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string out;
    // Two digits per byte keep leading zeros (0x0a gives "0a"), so the 16 bytes of an MD5 digest
    // make the 32 characters md5_matches asks for.
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

bool md5_matches(std::span<const std::uint8_t> bytes, std::string_view md5) {
    // A sum of the wrong length is refused before anything is hashed.
    if (md5.size() != 32) return false;
    return ascii_iequals(firmware_md5_hex(bytes), md5);
}

runtime::Task<Result<BoardManifest>> download_firmware(const Firmware& fw, std::string version,
                                                       std::string board) {
    const std::string v(trim_version(version));
    // The version goes into the address and the cache file's name: a version and nothing else.
    VANTREL_CO_TRY(check_version_text(v));
    VANTREL_CO_TRY(check_path_component(v, "firmware version"));
    VANTREL_CO_TRY(check_path_component(board, "board name"));
    const std::string url =
        fmt::format("{}/{}/firmware-{}-{}.mt.json", fw.endpoints.release_server_base,
                    percent_encode(v), percent_encode(board), percent_encode(v));
    auto body = co_await fetch_cached_json(fw, url, fmt::format("{}-{}.mt.json", board, v),
                                           kMaxManifestBytes, read_by(read_board_manifest));
    // Whatever stopped the fetch, a missing build or a network failure, is reported as a missing
    // build; the cause in brackets is what tells them apart.
    if (!body) co_return no_build_in_firmware_error(board, v, body.message());
    co_return read_board_manifest(*body);
}

// Files are stored in one folder per version, so equal file names from two releases don't
// overwrite each other.
runtime::Task<Result<Bytes>> download_firmware_file(const Firmware& fw, std::string version,
                                                    ManifestFile file, ProgressFn progress) {
    const std::string v(trim_version(version));
    VANTREL_CO_TRY(check_version_text(v));
    VANTREL_CO_TRY(check_path_component(v, "firmware version"));
    VANTREL_CO_TRY(check_path_component(file.name, "file name"));
    VANTREL_CO_TRY_ASSIGN(folder, firmware_cache_dir(fw));
    const fs::path version_folder = folder / v;
    VANTREL_CO_TRY(vault::create_private_folders(version_folder));
    const fs::path cache = version_folder / file.name;

    // The client holds a body to its Content-Length; the manifest's size catches a body that
    // ended early without one (or with one that matched the cut).
    const auto whole = [&file](const Bytes& bytes) {
        return !file.bytes || bytes.size() == *file.bytes;
    };
    // Without an MD5 sum, what the file tells of itself is all that vouches for it.
    const auto vouched = [&file](const Bytes& bytes) -> Status {
        // With a sum in the manifest this passes at once, because md5_matches is run separately on
        // both the cached and the downloaded path.
        if (file.md5) return {};
        return check_firmware_file(file.name, bytes);
    };
    auto stored = vault::read_whole_file(cache, fw.max_file_bytes);
    // The outer test is for a failed read, the second for a file that isn't there. Neither ends
    // the download: like a copy that fails its checks, they just lead on to the server.
    if (stored && *stored && whole(**stored) &&
        (file.md5 ? md5_matches(**stored, *file.md5) : vouched(**stored).ok())) {
        Bytes bytes = std::move(**stored);
        // A cached file still reports once, as complete, so a caller's progress display reaches
        // its end.
        if (progress) progress(bytes.size(), bytes.size());
        co_return bytes;
    }

    const std::string url = fmt::format("{}/{}/{}", fw.endpoints.release_server_base,
                                        percent_encode(v), percent_encode(file.name));
    const std::uint64_t declared = file.bytes.value_or(0);
    // The lambda below refers to `progress` and `reported` in this coroutine's frame, which stays
    // in place because fetch_body is awaited before the frame ends.
    ProgressFn report;
    std::uint64_t reported = 0;
    // The client reports on a timer as well; the caller hears of each new piece of the body.
    // The manifest's size is the whole when it gives one: a server's length may describe a body
    // cut short, which would then show as done before it is refused.
    if (progress)
        report = [&progress, &reported, declared](std::uint64_t done, std::uint64_t total) {
            // `reported` starts at 0, so reports made before the first byte arrives are dropped
            // too.
            if (done == reported) return;
            reported = done;
            // A declared size of 0 counts as unknown. With 1,000 declared and 1,200 received the
            // caller sees 1,000 of 1,000; with neither size known it sees the bytes so far and a
            // whole of 0.
            const std::uint64_t whole = declared != 0 ? declared : total;
            progress(whole != 0 ? std::min(done, whole) : done, whole);
        };
    auto fetched = co_await fetch_body(fw, url, fw.max_file_bytes, file.name, report);
    VANTREL_CO_TRY_ASSIGN(body, std::move(fetched));
    Bytes bytes(body.begin(), body.end());
    if (!whole(bytes))
        co_return fail(fmt::format(
            "{} came to {} bytes, but the manifest says {}. The download was cut short or the "
            "file was changed; nothing was kept.",
            one_line(file.name), bytes.size(), *file.bytes));
    if (file.md5 && !md5_matches(bytes, *file.md5))
        co_return fail(fmt::format(
            "{} failed its checksum. The download was corrupted or tampered with; nothing was "
            "flashed.",
            one_line(file.name)));
    VANTREL_CO_TRY(vouched(bytes));
    // Comes last so that a refused download leaves the earlier cache file as it was. A failed
    // write here fails the whole call, although the bytes themselves passed.
    VANTREL_CO_TRY(vault::replace_file(cache, vault::with_extension(cache, ".part"), bytes));
    co_return bytes;
}

Error no_build_in_firmware_error(std::string_view board, std::string_view version,
                                 std::string_view cause) {
    return fail(
        fmt::format("No {} build in firmware {} ({})", one_line(board), one_line(version), cause));
}

}  // namespace vantrel::firmware
