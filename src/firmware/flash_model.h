// The flash request, the prepared image, the "flash" progress event and the outcome of a flash,
// with the small pieces the flash side shares: progress reporters for downloads and archive
// entries, the archive entry lookup, the DFU image-size packet and the error texts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "firmware/manifest.h"
#include "json/json_fwd.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"
#include "util/result.h"
#include "util/secure.h"

namespace vantrel::firmware {

enum class InstallMode { Update = 0, Full = 1 };

struct ReleaseSource {
    std::string version;
};
struct FileSource {
    std::string path;
};
using Source = std::variant<ReleaseSource, FileSource>;

struct FlashRequest {
    std::string device_key;  // "wifi", "bluetooth" or a device list key
    Source source;
    InstallMode mode = InstallMode::Update;
    bool backup = false;
    std::optional<std::string> backup_passphrase;
    std::optional<std::string> board;
    std::optional<std::string> architecture;
};

// "update" or "full" exactly, or the object {"update": null} / {"full": null}.
Result<InstallMode> read_install_mode(const Json& value);
// The request as an object of its seven keys (unknown keys ignored) or an array of the seven
// values in order.
Result<FlashRequest> read_flash_request(const Json& value);

struct Uf2Image {
    std::string name;
    Bytes bytes;
};
struct Esp32Part {
    PlannedImage image;
    Bytes bytes;
};
struct Esp32Images {
    std::vector<Esp32Part> parts;  // written in this order
};
using PreparedImage = std::variant<Uf2Image, Esp32Images>;

struct FlashEvent {
    std::string stage;
    std::string message;
    std::optional<float> percent;
    std::optional<std::vector<std::string>> instructions;  // only the "manual" stage
};

struct FlashOutcome {
    std::optional<std::string> backup_path;
    std::optional<std::string> verified_version;
    std::optional<std::string> note;
};

// {"stage", "message", "percent", "instructions"} in that order; a percent that is not finite
// is null.
JsonText flash_event_json(const FlashEvent& event);
// {"backupPath", "verifiedVersion", "note"}, each text or null.
JsonText flash_outcome_json(const FlashOutcome& outcome);

// Sends the event as "flash"; writes no log line.
void emit_flash_event(const EventSink& sink, const FlashEvent& event);
// Logs "[flash:{stage}] {message}", then sends the event with `instructions` null.
void flash_progress(const EventSink& sink, std::string_view stage, std::string_view message,
                    std::optional<float> percent);

// The "manual" step: the message and the steps the user does by hand, no percent; no log line.
void flash_manual(const EventSink& sink, std::string_view message,
                  std::vector<std::string> instructions);

// Called with bytes obtained so far and the expected total (0 when unknown).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
// "prepare" / "Downloading firmware" at done × 100 ÷ total (0 when total is 0).
ProgressFn download_progress(EventSink sink);
// "prepare" / `message` at (index × 100 + part) ÷ count over a set of `count` files.
ProgressFn file_set_progress(EventSink sink, std::string message, std::uint64_t index,
                             std::uint64_t count);

// A release archive's files read into memory, by the names the manifest gives them.
using FileTable = std::map<std::string, Bytes, std::less<>>;
// A copy of the named entry (exact name), reporting (size, size) once; "{} missing from zip"
// without calling `progress` otherwise.
Result<Bytes> extract_zip_entry(const FileTable& table, std::string_view name, ProgressFn progress);

// SoftDevice 0, bootloader 0, application size: three 32-bit little-endian numbers.
std::array<std::uint8_t, 12> dfu_image_size_packet(std::uint32_t application_size);

Error ota_needs_network_error();
Error uf2_write_error(const std::filesystem::path& drive, std::string_view cause);
Error no_build_in_firmware_error(std::string_view board, std::string_view version,
                                 std::string_view cause);
Error couldnt_read_firmware_error(std::string_view name, std::string_view cause);

}  // namespace vantrel::firmware
