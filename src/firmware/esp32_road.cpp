#include "firmware/esp32_road.h"

#include <fmt/format.h>

#include <algorithm>

#include "firmware/flash_events.h"
#include "firmware/radio_return.h"
#include "log/log.h"
#include "radio/radio.h"
#include "runtime/runtime.h"

namespace vantrel::firmware {

namespace {

const log::Target esp32_road_log{"vantrel_zozi_lib::flash"};

constexpr std::uint32_t kFastBaud = 460800;

std::string size_text(std::uint64_t bytes) {
    if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} KiB", bytes >> 10);
}

// What a blocking connection hands back: the flasher, its error, or the task's own failure.
struct Connection {
    std::unique_ptr<EspLoader> flasher;
    std::optional<Error> error;
    bool busy = false;  // the port is in use by another opener
};

runtime::Task<Result<Connection>> connect_on_pool(const FlashEnv& env, std::string port,
                                                  std::optional<platform::UsbDetails> usb,
                                                  bool no_reset,
                                                  std::optional<std::uint32_t> baud) {
    Connection c;
    try {
        auto run = env.run_blocking([&] {
            auto opened = open_esp32_flasher(env, port, std::move(usb), no_reset, baud, &c.busy);
            if (opened)
                c.flasher = std::move(*opened);
            else
                c.error = std::move(opened).error();
        });
        co_await std::move(run);
    } catch (const std::exception& e) {
        co_return fail(
            fmt::format("The connection to the radio's bootloader stopped ({}).", e.what()));
    }
    co_return c;
}

// Keeps the discovery off a port while a road writes through it; the hold ends however the road
// does, together with the name the radio was last seen under when that is known.
class PortHold {
  public:
    PortHold(std::shared_ptr<discovery::Discovery> discovery, std::string port)
        : discovery_(std::move(discovery)), port_(std::move(port)) {
        if (discovery_) discovery::hold_port(*discovery_, port_);
    }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    ~PortHold() {
        if (!discovery_) return;
        discovery::release_port(*discovery_, port_);
        if (last_port_ && *last_port_ != port_) discovery::release_port(*discovery_, *last_port_);
    }
    void also_release(std::string last_port) { last_port_ = std::move(last_port); }

  private:
    std::shared_ptr<discovery::Discovery> discovery_;
    std::string port_;
    std::optional<std::string> last_port_;
};

// How the end of the flash is known: it bounds the images, and a full install erases up to it.
enum class FlashEnd {
    told,     // the flash's id told its size
    layout,   // untold: where the board's partitions end
    unknown,  // untold, and the firmware names no partitions: only what is written is erased
};

struct FlashBound {
    FlashEnd how = FlashEnd::told;
    std::uint64_t end = 0;
};

// What a write says of the flash's end: the event before it and the outcome's note ({} the
// size of the end), for an update and for a full install; none where nothing is to be said.
struct EndTexts {
    const char* update_event;
    const char* full_event;
    const char* update_note;
    const char* full_note;
};

const EndTexts& end_texts(FlashEnd how) {
    static const EndTexts kTold{nullptr, nullptr, nullptr, nullptr};
    static const EndTexts kLayout{
        nullptr, nullptr,
        "The radio's chip didn't tell its flash size, so Vantrel checked the firmware up to the "
        "end of the board's partitions ({}).",
        "The radio's chip didn't tell its flash size, so Vantrel erased and checked the flash up "
        "to the end of the board's partitions ({})."};
    // Erasing a size the chip may not have would be refused, or wrap around its end.
    static const EndTexts kUnknown{
        "The radio's flash didn't tell its size, so the end of the flash couldn't be checked.",
        "The radio's flash didn't tell its size, so the end of the flash couldn't be checked and "
        "only the parts being written are erased.",
        "The radio's chip didn't tell its flash size, so the end of the firmware couldn't be "
        "checked against it.",
        "The radio's chip didn't tell its flash size, so only the parts written were erased: old "
        "settings and files may still be on the radio."};
    switch (how) {
        case FlashEnd::told:
            return kTold;
        case FlashEnd::layout:
            return kLayout;
        case FlashEnd::unknown:
            break;
    }
    return kUnknown;
}

std::uint64_t padded_end(const Esp32Part& part) {
    return std::uint64_t{part.image.offset} + (part.bytes.size() + 3) / 4 * 4;
}

// The image that ends past `bound`, refused before anything is written.
Error past_the_end(const Esp32Part& part, const FlashBound& bound) {
    const auto& image = part.image;
    switch (bound.how) {
        case FlashEnd::told:
            return fail(fmt::format(
                "The {} image at 0x{:X} ({} bytes) ends past the end of the radio's {} flash, so "
                "nothing was written.",
                image.label, image.offset, part.bytes.size(), size_text(bound.end)));
        case FlashEnd::layout:
            return fail(fmt::format(
                "The {} image at 0x{:X} ({} bytes) ends past 0x{:X}, where the board's partitions "
                "end, so nothing was written.",
                image.label, image.offset, part.bytes.size(), bound.end));
        case FlashEnd::unknown:
            break;
    }
    return fail(fmt::format(
        "The {} image at 0x{:X} ({} bytes) ends past {}, the smallest flash of the boards Vantrel "
        "knows. The radio's chip didn't tell its flash size and the firmware names no partitions, "
        "so Vantrel can't tell that it fits: nothing was written.",
        image.label, image.offset, part.bytes.size(), size_text(bound.end)));
}

// Where the images may end, or why they are refused before anything is written. A flash chip
// takes an address past its end for one near its start, where the bootloader lies, and the ROM
// addresses 16 MiB whatever the chip has: without a told size, nothing past the smallest known
// flash is written unless the flash shows it reaches that far.
Result<FlashBound> flash_bound(EspLoader& flasher, const Esp32Images& segments) {
    FlashBound bound;
    if (flasher.flash_size_known())
        bound = {FlashEnd::told, flasher.flash_size()};
    else if (segments.layout_end)
        bound = {FlashEnd::layout, *segments.layout_end};
    else
        bound = {FlashEnd::unknown, kSmallestKnownFlash};
    std::uint64_t reach = bound.end;
    for (const auto& part : segments.parts) {
        if (padded_end(part) <= bound.end) continue;
        if (bound.how != FlashEnd::unknown) return past_the_end(part, bound);
        reach = std::max(reach, padded_end(part));
    }
    if (bound.how == FlashEnd::told || reach <= kSmallestKnownFlash) return bound;
    const bool reaches = VANTREL_TRY_VALUE(flasher.shows_flash_up_to(reach));
    if (reaches) return FlashBound{bound.how, reach};
    if (bound.how == FlashEnd::unknown)
        for (const auto& part : segments.parts)
            if (padded_end(part) > kSmallestKnownFlash) return past_the_end(part, bound);
    return fail(fmt::format(
        "The board's partitions end at {}, past {}, the smallest flash of the boards Vantrel "
        "knows, and the radio's chip neither told its flash size nor showed that it has more. On "
        "a smaller flash what lies past its end would be written over its start, where the "
        "bootloader is, so nothing was written.",
        size_text(bound.end), size_text(kSmallestKnownFlash)));
}

// A failure once the ROM took a begin (which erases) leaves the radio without a whole firmware.
Status said(const EspLoader& flasher, Status status) {
    if (status || !flasher.flash_changed()) return status;
    return prefixed("", status, " " + std::string(kNoWorkingFirmware));
}

Status erase_up_to(const EventSink& sink, EspLoader& flasher, const FlashBound& bound) {
    const std::optional<std::uint32_t> up_to =
        bound.how == FlashEnd::told ? std::nullopt
                                    : std::optional(static_cast<std::uint32_t>(bound.end));
    // The ROM erases sector by sector, so the time grows with the flash.
    const auto minutes =
        (flasher.erase_limit(up_to) + std::chrono::seconds(59)) / std::chrono::minutes(1);
    flash_progress(
        sink, "write",
        fmt::format("Erasing the radio's flash ({}; this can take up to {})", size_text(bound.end),
                    minutes <= 1 ? std::string("a minute") : fmt::format("{} minutes", minutes)),
        0.0f);
    return said(flasher, flasher.erase_flash(up_to));
}

Status write_images(const EventSink& sink, const Esp32Images& segments, EspLoader& flasher) {
    std::vector<std::string> labels;
    std::vector<EspFlashEntry> entries;
    for (const auto& part : segments.parts) {
        labels.push_back(part.image.label);
        entries.push_back(EspFlashEntry{part.image.offset, padded_to_word(part.bytes)});
    }
    FlashProgress progress(sink, std::move(labels));
    return said(flasher, flasher.write_flash(entries, progress));
}

}  // namespace

std::vector<DownloadModeAttempt> download_mode_attempts(
    const std::optional<platform::UsbDetails>& usb) {
    if (usb && usb->vid == 0x303A && usb->pid == 0x0002)
        return {{std::nullopt, true, "already in download mode"}};
    return {{kFastBaud, false, "automatic reset"},
            {kFastBaud, true, "radio already in download mode"},
            {std::nullopt, false, "automatic reset, slow and steady"}};
}

FlashProgress::FlashProgress(EventSink sink, std::vector<std::string> labels)
    : sink_(std::move(sink)), labels_(std::move(labels)) {}

float FlashProgress::share() const {
    return 100.0f / static_cast<float>(std::max<std::size_t>(labels_.size(), 1));
}

float FlashProgress::at(float part) const {
    const float s = share();
    return std::min(static_cast<float>(index_) * s + part * s / static_cast<float>(total_), 100.0f);
}

const std::string& FlashProgress::label() const {
    static const std::string kNone;
    return index_ < labels_.size() ? labels_[index_] : kNone;
}

void FlashProgress::on_segment_start(std::uint32_t, std::size_t total) {
    total_ = std::max<std::size_t>(total, 1);
    flash_progress(sink_, "write", "Writing " + label(), at(0.0f));
}

void FlashProgress::on_blocks_written(std::size_t current) {
    flash_progress(sink_, "write", "Writing " + label(), at(static_cast<float>(current)));
}

void FlashProgress::on_check_start() {
    flash_progress(sink_, "write", "Checking what was written", at(static_cast<float>(total_)));
}

void FlashProgress::on_segment_done(bool) {
    ++index_;
}

void FlashProgress::on_recheck_start() {
    flash_progress(sink_, "write", "Checking every image again", 100.0f);
}

Bytes padded_to_word(const Bytes& bytes) {
    Bytes out = bytes;
    while (out.size() % 4 != 0) out.push_back(0xFF);
    return out;
}

Result<std::unique_ptr<EspLoader>> open_esp32_flasher(const FlashEnv& env, const std::string& port,
                                                      std::optional<platform::UsbDetails> usb,
                                                      bool no_reset,
                                                      std::optional<std::uint32_t> baud,
                                                      bool* busy) {
    auto opened = env.open_port(port);
    if (auto* error = std::get_if<platform::PortError>(&opened)) {
        if (busy) *busy = error->kind == platform::PortError::Kind::Busy;
        return fail(platform::port_error_text(*error));
    }
    auto serial = std::get<std::unique_ptr<platform::FlashPort>>(std::move(opened));
    EspConnectOptions options;
    options.reset = !no_reset;
    options.baud = baud;
    options.usb = std::move(usb);
    return EspLoader::connect(std::move(serial), std::move(options), env.clock, env.loader);
}

Result<std::optional<std::string>> write_esp32_image(const EventSink& sink,
                                                     const Esp32Images& segments,
                                                     std::unique_ptr<EspLoader> flasher,
                                                     InstallMode mode) {
    const bool erase = mode == InstallMode::Full;
    const FlashBound bound = VANTREL_TRY_VALUE(flash_bound(*flasher, segments));
    const EndTexts& texts = end_texts(bound.how);
    if (const char* before = erase ? texts.full_event : texts.update_event)
        flash_progress(sink, "write", before, 0.0f);
    if (erase && bound.how != FlashEnd::unknown) VANTREL_TRY(erase_up_to(sink, *flasher, bound));
    VANTREL_TRY(write_images(sink, segments, *flasher));
    // A chip that refuses reads can't have been checked: say so rather than "checked".
    flash_progress(sink, "reboot",
                   flasher->secure_download()
                       ? "Written. The radio allowed no read-back, so the check was skipped. "
                         "Restarting the radio."
                       : "Written and checked. Restarting the radio.",
                   100.0f);
    (void)flasher->hard_reset();
    const char* note = erase ? texts.full_note : texts.update_note;
    if (!note) return std::optional<std::string>();
    return std::optional(fmt::format(fmt::runtime(note), size_text(bound.end)));
}

runtime::Task<void> wait_for_probe_to_end(const FlashEnv& env, const std::string& port) {
    if (!env.discovery || !discovery::discovery_probing(*env.discovery, port)) co_return;
    flash_progress(env.sink, "prepare",
                   fmt::format("Waiting for Vantrel's check of {} to finish (a few seconds)", port),
                   std::nullopt);
    const auto deadline = env.clock->now() + env.timing.busy_limit;
    while (discovery::discovery_probing(*env.discovery, port) && env.clock->now() < deadline)
        co_await runtime::sleep_for(*env.clock, env.timing.busy_pause);
}

namespace {

// One attempt's connection, made again while another opener holds the port (a probe's last
// moments, another program) until `busy_deadline`: a port in use says nothing of the attempt.
runtime::Task<Result<Connection>> connect_once_free(const FlashEnv& env, const std::string& port,
                                                    const std::optional<platform::UsbDetails>& usb,
                                                    const DownloadModeAttempt& attempt,
                                                    runtime::TimePoint busy_deadline) {
    runtime::Clock& clock = *env.clock;
    auto connecting = connect_on_pool(env, port, usb, attempt.no_reset, attempt.baud);
    VANTREL_CO_TRY_ASSIGN(connection, co_await std::move(connecting));
    if (!connection.flasher && connection.busy && clock.now() < busy_deadline) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(busy_deadline - clock.now());
        flash_progress(env.sink, "bootloader",
                       fmt::format("{} is in use by another program. Vantrel waits up to {} "
                                   "seconds for it to let go.",
                                   port, left.count()),
                       std::nullopt);
    }
    while (!connection.flasher && connection.busy && clock.now() < busy_deadline) {
        co_await runtime::sleep_for(clock, env.timing.busy_pause);
        auto again = connect_on_pool(env, port, usb, attempt.no_reset, attempt.baud);
        VANTREL_CO_TRY_ASSIGN(next, co_await std::move(again));
        connection = std::move(next);
    }
    co_return connection;
}

// What the automatic attempts end with: the connected flasher, or the last attempt's error.
struct Reached {
    std::unique_ptr<EspLoader> flasher;
    std::string last_error;
};

// The attempts of `download_mode_attempts` in turn; after each failed one the radio's port is
// looked for again, and `current` follows it. A port another program keeps stops them all.
runtime::Task<Result<Reached>> automatic_attempts(const FlashEnv& env,
                                                  const std::optional<platform::UsbDetails>& usb,
                                                  std::string& current) {
    const auto busy_deadline = env.clock->now() + env.timing.busy_limit;
    Reached reached;
    for (const auto& attempt : download_mode_attempts(usb)) {
        flash_progress(env.sink, "bootloader",
                       fmt::format("Putting the radio in download mode ({})", attempt.description),
                       std::nullopt);
        auto connecting = connect_once_free(env, current, usb, attempt, busy_deadline);
        VANTREL_CO_TRY_ASSIGN(connection, co_await std::move(connecting));
        if (connection.flasher) {
            reached.flasher = std::move(connection.flasher);
            co_return reached;
        }
        // Still taken after the wait: the radio is fine, the port is not ours to use. Pressing
        // buttons wouldn't help, and every further attempt would meet the same.
        if (connection.busy)
            co_return fail(connection.error->message +
                           ". Close the other program, then start the flash again.");
        reached.last_error = connection.error->message;
        esp32_road_log.warn("ESP32 connect ({}) failed: {}", attempt.description,
                            reached.last_error);
        auto searching = find_usb_port(env, env.timing.attempt_search_limit, current, usb,
                                       [](const discovery::PortEntry&) { return true; });
        auto found = co_await std::move(searching);
        if (found) current = found->port;
    }
    co_return reached;
}

// The user's buttons: for two minutes, an ESP32 port that shows up is connected to without a
// reset. Connection errors here are dropped: the last automatic attempt's stays the one shown.
runtime::Task<std::unique_ptr<EspLoader>> manual_stage(
    const FlashEnv& env, const std::optional<platform::UsbDetails>& usb, std::string& current) {
    runtime::Clock& clock = *env.clock;
    flash_manual(env.sink, "The radio didn't enter download mode by itself. Let's do it by hand:",
                 {"Find the BOOT button (sometimes labelled IO0 or PRG).",
                  "Hold BOOT, press and release RESET (RST), then release BOOT.",
                  "No RESET button? Unplug the radio, hold BOOT while plugging it back in, then "
                  "release.",
                  "Vantrel keeps trying for two minutes and continues on its own."});
    const auto deadline = clock.now() + env.timing.manual_limit;
    while (clock.now() < deadline) {
        auto searching = find_usb_port(
            env, env.timing.manual_search_limit, current, usb, [](const discovery::PortEntry& a) {
                return a.guess && a.guess->family == discovery::BoardFamily::esp32;
            });
        auto found = co_await std::move(searching);
        if (found) {
            current = found->port;
            auto connecting =
                connect_on_pool(env, current, found->usb ? found->usb : usb, true, kFastBaud);
            auto connection = co_await std::move(connecting);
            if (connection && connection->flasher) co_return std::move(connection->flasher);
        }
        co_await runtime::sleep_for(clock, env.timing.manual_pause);
    }
    co_return nullptr;
}

// The write on the blocking pool; a failure of the task itself is the write's.
runtime::Task<Result<std::optional<std::string>>> write_on_pool(const FlashEnv& env,
                                                                const Esp32Images& segments,
                                                                std::unique_ptr<EspLoader> flasher,
                                                                InstallMode mode) {
    Result<std::optional<std::string>> written = fail("The flash stopped before it began.");
    try {
        auto writing = env.run_blocking(
            [&] { written = write_esp32_image(env.sink, segments, std::move(flasher), mode); });
        co_await std::move(writing);
    } catch (const std::exception& e) {
        co_return flash_stopped_unexpectedly(e.what());
    }
    co_return written;
}

}  // namespace

runtime::Task<Result<Esp32Written>> esp32_download_mode(const FlashEnv& env, Esp32Images segments,
                                                        std::optional<platform::UsbDetails> usb,
                                                        std::string port, InstallMode mode) {
    std::string current = std::move(port);
    auto probe_ending = wait_for_probe_to_end(env, current);
    co_await std::move(probe_ending);
    auto attempting = automatic_attempts(env, usb, current);
    VANTREL_CO_TRY_ASSIGN(reached, co_await std::move(attempting));
    if (!reached.flasher) {
        auto by_hand = manual_stage(env, usb, current);
        reached.flasher = co_await std::move(by_hand);
    }
    if (!reached.flasher)
        co_return fail(fmt::format(
            "Couldn't get the radio into download mode ({}). Check the USB cable carries data "
            "(many charge-only cables don't), then see Diagnostics.",
            reached.last_error));
    flash_progress(env.sink, "write", fmt::format("Connected to {}", reached.flasher->chip()),
                   0.0f);
    auto writing = write_on_pool(env, segments, std::move(reached.flasher), mode);
    VANTREL_CO_TRY_ASSIGN(note, co_await std::move(writing));
    co_return Esp32Written{current, std::move(note)};
}

runtime::Task<Result<FlashOutcome>> esp32_road(const FlashEnv& env, const FlashRequest& request,
                                               const discovery::DeviceEntry::Serial& device,
                                               Esp32Images images, FlashOutcome outcome) {
    auto connected = co_await connected_radio_port(env.radio);
    if (connected && *connected == device.port) {
        auto disconnecting = radio::send_disconnect(env.radio);
        co_await std::move(disconnecting);
    }
    std::string last_port;
    {
        PortHold hold(env.discovery, device.port);
        auto writing =
            esp32_download_mode(env, std::move(images), device.usb, device.port, request.mode);
        VANTREL_CO_TRY_ASSIGN(written, co_await std::move(writing));
        hold.also_release(written.port);
        last_port = std::move(written.port);
        outcome.note = std::move(written.note);
    }
    auto waiting = wait_for_radio_return(env, env.timing.return_limit, last_port, device.usb);
    outcome.verified_version = co_await std::move(waiting);
    co_return outcome;
}

}  // namespace vantrel::firmware
