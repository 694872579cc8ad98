/*
 * Turns the JSON of a flash request into a FlashRequest, and events and outcomes into JSON, along
 * with the progress senders and error sentences that go with them. Reading stops at the first
 * fault: each reader returns a Result, and the VANTREL_TRY macros hand its error back to the
 * caller. read_flash_request gathers the members first and then passes them to the readers one
 * after another. Progress runs from a reporter through flash_progress, which logs, to
 * emit_flash_event, which sends.
 */
#include "firmware/flash_model.h"

#include <fmt/format.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "firmware/records.h"
#include "json/json_arguments.h"
#include "json/json_integer.h"
#include "json/json_text.h"
#include "json/json_values.h"
#include "log/log.h"
#include "util/text.h"

namespace vantrel::firmware {

namespace {

using json::argument_type_error;

const log::Target flash_model_log{"vantrel_zozi_lib::flash"};

// The names are case-sensitive: "Full" is refused, and the refusal quotes the text it got.
Result<InstallMode> mode_by_name(std::string_view name) {
    if (name == "update") return InstallMode::Update;
    if (name == "full") return InstallMode::Full;
    return fail(fmt::format("unknown variant `{}`, expected `update` or `full`", name));
}

// Picks the alternative by `kind`, then reads just the member that one needs:
// {"kind":"file","path":"a.bin"} gives a FileSource. The tag is judged first, so an unknown kind
// is reported even when the version or path is missing too.
Result<Source> read_source(const Json& v) {
    VANTREL_TRY(expect_object(v, "internally tagged enum Source"));
    const Json* kind = json::json_member(v, "kind");
    if (!kind) return fail("missing field `kind`");
    if (!kind->is_string()) return argument_type_error(*kind, "a string");
    const auto tag = kind->get<std::string>();
    if (tag == "release")
        return Source{ReleaseSource{VANTREL_TRY_VALUE(required_string(v, "version"))}};
    if (tag == "file") return Source{FileSource{VANTREL_TRY_VALUE(required_string(v, "path"))}};
    return fail(fmt::format("unknown variant `{}`, expected `release` or `file`", tag));
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return argument_type_error(v, "a boolean");
    return v.get<bool>();
}

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return argument_type_error(v, "a string");
    return v.get<std::string>();
}

// An absent member (a null pointer) and a JSON null both mean no value; an empty string is still a
// value.
Result<std::optional<std::string>> read_opt_string(const Json* v) {
    if (!v || v->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(VANTREL_TRY_VALUE(read_string(*v)));
}

// A total of 0 must not reach the division; 3 of 4 gives 75.
float percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0.0f;
    return static_cast<float>(done) * 100.0f / static_cast<float>(total);
}

}  // namespace

// Takes the mode as a bare name, or as an object with the name as its single key and null as the
// value: "full" and {"full": null} both give Full. The name is judged before the value, so
// {"other": 1} is refused for its name.
Result<InstallMode> read_install_mode(const Json& value) {
    if (value.is_string()) return mode_by_name(value.get<std::string>());
    if (value.is_object()) {
        if (value.size() != 1) return argument_type_error(value, "enum InstallMode");
        const auto only = value.begin();
        auto mode = VANTREL_TRY_VALUE(mode_by_name(only.key()));
        if (!only.value().is_null()) return argument_type_error(only.value(), "unit variant");
        return mode;
    }
    return argument_type_error(value, "enum InstallMode");
}

Result<FlashRequest> read_flash_request(const Json& value) {
    // The order matters: it is the order of the array form's elements and of the slot numbers read
    // below, and the first four are the required ones. Adding or moving a key means changing the
    // 7s, the 4 and the indexes together.
    static constexpr const char* kKeys[] = {"deviceKey",        "source", "mode",        "backup",
                                            "backupPassphrase", "board",  "architecture"};
    const Json* slots[7] = {};
    if (value.is_array()) {
        // The array form needs all seven elements, with null for an optional one that isn't given.
        if (value.size() != 7)
            return fail(fmt::format(
                "invalid length {}, expected struct FlashRequest with 7 elements", value.size()));
        for (std::size_t i = 0; i < 7; ++i) slots[i] = &value[i];
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < 7; ++i) slots[i] = json::json_member(value, kKeys[i]);
        // Presence is checked before any value is read, so slots 0 to 3 can be dereferenced below.
        // A missing member is reported in key order, ahead of any wrong type.
        for (std::size_t i = 0; i < 4; ++i)
            if (!slots[i]) return fail(fmt::format("missing field `{}`", kKeys[i]));
    } else {
        return argument_type_error(value, "struct FlashRequest");
    }
    FlashRequest r;
    r.device_key = VANTREL_TRY_VALUE(read_string(*slots[0]));
    r.source = VANTREL_TRY_VALUE(read_source(*slots[1]));
    r.mode = VANTREL_TRY_VALUE(read_install_mode(*slots[2]));
    r.backup = VANTREL_TRY_VALUE(read_bool(*slots[3]));
    // The last three are passed as pointers because the object form may leave them null.
    r.backup_passphrase = VANTREL_TRY_VALUE(read_opt_string(slots[4]));
    r.board = VANTREL_TRY_VALUE(read_opt_string(slots[5]));
    r.architecture = VANTREL_TRY_VALUE(read_opt_string(slots[6]));
    return r;
}

JsonText flash_event_json(const FlashEvent& event) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_object();
    w.key("stage");
    w.string(event.stage);
    w.key("message");
    w.string(event.message);
    w.key("percent");
    if (event.percent && std::isfinite(*event.percent))
        w.f32(*event.percent);
    else
        w.null();
    w.key("instructions");
    if (event.instructions)
        json::json_write_string_array(w, *event.instructions);
    else
        w.null();
    w.end_object();
    return out;
}

JsonText flash_outcome_json(const FlashOutcome& outcome) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_object();
    json::json_write_opt_str_field(w, "backupPath", outcome.backup_path);
    json::json_write_opt_str_field(w, "verifiedVersion", outcome.verified_version);
    json::json_write_opt_str_field(w, "note", outcome.note);
    w.end_object();
    return out;
}

void emit_flash_event(const EventSink& sink, const FlashEvent& event) {
    if (sink) sink("flash", flash_event_json(event));
}

void flash_progress(const EventSink& sink, std::string_view stage, std::string_view message,
                    std::optional<float> percent) {
    flash_model_log.info("[flash:{}] {}", stage, message);
    // The empty braces leave `instructions` unset, which flash_event_json writes as null.
    emit_flash_event(sink, FlashEvent{std::string(stage), std::string(message), percent, {}});
}

void flash_manual(const EventSink& sink, std::string_view message,
                  std::vector<std::string> instructions) {
    emit_flash_event(sink,
                     FlashEvent{"manual", std::string(message), std::nullopt, std::move(instructions)});
}

ProgressFn download_progress(EventSink sink) {
    return [sink = std::move(sink)](std::uint64_t done, std::uint64_t total) {
        flash_progress(sink, "prepare", "Downloading firmware", percent_of(done, total));
    };
}

ProgressFn file_set_progress(EventSink sink, std::string message, std::uint64_t index,
                             std::uint64_t count) {
    // An empty set counts as one file, which keeps the division below defined.
    if (count == 0) count = 1;
    return [sink = std::move(sink), message = std::move(message), index, count](
               std::uint64_t done, std::uint64_t total) {
        const float part = percent_of(done, total);
        // Each file has an equal share whatever its size: index 2 of 4, a quarter done, gives (200
        // + 25) ÷ 4 = 56.25. The index counts from 0, so the last file ends at 100.
        const float percent =
            (static_cast<float>(index) * 100.0f + part) / static_cast<float>(count);
        flash_progress(sink, "prepare", message, percent);
    };
}

// Copies the entry instead of moving it out, so the table still holds it for a later call.
// Progress is one call with done equal to total, made only when there is a callback, since calling
// an empty std::function throws.
Result<Bytes> extract_zip_entry(const FileTable& table, std::string_view name,
                                ProgressFn progress) {
    auto it = table.find(name);
    if (it == table.end()) return fail(fmt::format("{} missing from zip", one_line(name)));
    Bytes copy = it->second;
    if (progress) progress(copy.size(), copy.size());
    return copy;
}

// The size goes into bytes 8 to 11, lowest byte first, and the first eight bytes stay zero:
// 0x00012345 ends the packet with 45 23 01 00.
std::array<std::uint8_t, 12> dfu_image_size_packet(std::uint32_t application_size) {
    std::array<std::uint8_t, 12> packet{};
    for (int i = 0; i < 4; ++i)
        packet[8 + i] = static_cast<std::uint8_t>(application_size >> (8 * i));
    return packet;
}

Error ota_needs_network_error() {
    return fail("Connect to the radio over the network first");
}

Error uf2_write_error(const std::filesystem::path& drive, std::string_view cause) {
    return fail(
        fmt::format("Couldn't write to the radio's drive at {}: {}", drive.string(), cause));
}

Error no_build_in_firmware_error(std::string_view board, std::string_view version,
                                 std::string_view cause) {
    return fail(fmt::format("No {} build in firmware {} ({})", one_line(board), one_line(version),
                            cause));
}

Error couldnt_read_firmware_error(std::string_view name, std::string_view cause) {
    return fail(fmt::format("Couldn't read {}: {}", one_line(name), cause));
}

}  // namespace vantrel::firmware
