// Firmware downloads and the firmware folder: a board's manifest of a release (the cached copy
// when the server can't give it), each release file checked by its MD5 sum (a matching cached
// copy first), every cache file replaced atomically.
#pragma once

#include <string>
#include <string_view>

#include "firmware/firmware.h"
#include "firmware/flash_events.h"
#include "firmware/manifest.h"
#include "runtime/task.h"
#include "util/result.h"
#include "util/secure.h"

namespace vantrel::firmware {

// One GET through the shared client: the body, or a failure whose text ends " for url (URL)":
// the client's own words, or "HTTP status client error (404 Not Found)" for a status from 400
// to 599; "{what} is too large" past `max_bytes`.
runtime::Task<Result<std::string>> fetch_body(const Firmware& fw, std::string url,
                                              std::uint64_t max_bytes, std::string what,
                                              ProgressFn progress = {});

// The MD5 digest as 32 lower-case hexadecimal digits.
std::string firmware_md5_hex(std::span<const std::uint8_t> bytes);
// The digest of the bytes equals `md5` (32 digits, either case).
bool md5_matches(std::span<const std::uint8_t> bytes, std::string_view md5);

runtime::Task<Result<BoardManifest>> download_firmware(const Firmware& fw, std::string version,
                                                       std::string board);
runtime::Task<Result<Bytes>> download_firmware_file(const Firmware& fw, std::string version,
                                                    ManifestFile file, ProgressFn progress);

// "No {board} build in firmware {version} ({cause})".
Error no_build_in_firmware_error(std::string_view board, std::string_view version,
                                 std::string_view cause);

}  // namespace vantrel::firmware
