/*
 * Restarts a radio into its update service with an admin message, then sends it the app image over
 * TCP and waits for its verdict. run_ota_update drives the whole job: it computes the hash, asks
 * for the restart, pauses, and then calls ota_attempt until one succeeds or a failure is final.
 * Each attempt opens its own connection and goes through request line, wait for "OK", image chunks
 * and verdict in that order, with every network step under a deadline. Progress goes out through
 * one callback, which the command line turns into text lines.
 */
#include "firmware/wifi_update.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <linux/sockios.h>
#include <sodium.h>
#include <sys/ioctl.h>

#include <array>
#include <limits>

#include "link/tcp_connect.h"
#include "log/log.h"
#include "radio/admin_request.h"
#include "radio/radio.h"
#include "radio/session.h"
#include "runtime/with_deadline.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::firmware {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const log::Target wifi_update_log{"vantrel_zozi_lib::flash"};
// Makes each socket operation hand back its error code beside its result instead of throwing, so
// the callers can tell a closed connection from a broken one.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Step = OtaProgress::Step;

// The raw digest goes into the admin message and its hex form into the request line, so both
// describe the same image.
std::array<std::uint8_t, crypto_hash_sha256_BYTES> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

// An empty callback is allowed and simply drops the report. The two counts stay 0 for every step
// but Sending.
void report(const OtaProgressFn& progress, Step step, std::uint64_t sent = 0,
            std::uint64_t total = 0) {
    if (progress) progress(OtaProgress{step, sent, total});
}

// The other end going away mid-exchange, by a goodbye or a reset (as a receiver that closes
// with bytes still unread sends), is the connection closing; the system's words stay the cause.
bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

// Bytes written to the socket that the receiver hasn't acknowledged yet: none once it has taken
// every byte. A write returns once its bytes are in the system's send buffer, which says nothing
// of their arrival. Nothing when the system can't tell.
std::optional<std::size_t> unacknowledged_bytes(tcp::socket& socket) {
    int queued = 0;
    // For a TCP socket SIOCOUTQ counts both unsent and sent but unacknowledged bytes. A negative
    // count is turned away before the cast, which would make it a huge size.
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

// The reading half of one connection, buffered.
struct LineReader {
    // The unread bytes are those from `start` up to `end`. One read can bring several lines, so
    // the same reader must serve the whole attempt; a new one would lose what is left after the
    // first line.
    tcp::socket& socket;
    std::array<std::uint8_t, kOtaReadBufferBytes> buffer{};
    std::size_t start = 0;
    std::size_t end = 0;
};

// Returns the line with its line feed still on it and sets no time limit; ota_read_line adds the
// deadline and trims.
runtime::Task<Result<std::string>> read_line_unlimited(LineReader& r) {
    std::string line;
    for (;;) {
        while (r.start < r.end) {
            const char c = static_cast<char>(r.buffer[r.start++]);
            line.push_back(c);
            // Tested before the length, so a line whose 8192nd byte is the line feed still passes,
            // while 8192 bytes without one fail.
            if (c == '\n') co_return line;
            // Checked as the bytes arrive, so a peer that never sends a line feed can't make us
            // hold more than this.
            if (line.size() >= kOtaMaxLineBytes)
                co_return fail(fmt::format("The update service sent a line longer than {} bytes",
                                           kOtaMaxLineBytes));
        }
        // Reached only once every buffered byte is used up, so the read may overwrite the buffer
        // from its beginning.
        auto [ec, n] = co_await r.socket.async_read_some(asio::buffer(r.buffer), kTuple);
        // A last line cut off by an orderly close still counts as an answer. With nothing
        // collected, the same close falls through to the error below.
        if (ec == asio::error::eof && !line.empty()) co_return line;
        if (closed_by_peer(ec)) co_return fail("The connection closed", ec.message());
        if (ec) co_return fail("The connection to the update service broke", ec.message());
        r.start = 0;
        r.end = n;
    }
}

// The next answer line, trimmed, within the read limit.
runtime::Task<Result<std::string>> ota_read_line(LineReader& r, runtime::Clock& clock,
                                                 runtime::Duration limit) {
    // The limit covers the whole line, not each read, so bytes trickling in don't extend it.
    auto reading = read_line_unlimited(r);
    auto limited = runtime::with_deadline(clock, limit, std::move(reading));
    std::optional<Result<std::string>> line = co_await std::move(limited);
    // An empty optional means the deadline passed; a failure of the reading itself is inside the
    // Result and is passed on next.
    if (!line)
        co_return fail(
            fmt::format("No answer from the update service within {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    VANTREL_CO_TRY_ASSIGN(text, std::move(*line));
    if (!utf8::valid(text)) co_return fail("The update service sent a line that isn't valid text");
    co_return std::string(trim(text));
}

// async_write finishes only when all bytes are written or an error occurs, so the count needs no
// check.
runtime::Task<Status> write_bytes(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (closed_by_peer(ec)) co_return fail("The connection closed", ec.message());
    if (ec) co_return fail("The connection to the update service broke", ec.message());
    co_return Status();
}

// One write within the write limit, so a service that stops reading ends the attempt instead
// of holding the job (and the one-flash guard) for ever.
runtime::Task<Status> ota_write(tcp::socket& socket, std::span<const std::uint8_t> bytes,
                                runtime::Clock& clock, runtime::Duration limit) {
    auto writing = write_bytes(socket, bytes);
    auto limited = runtime::with_deadline(clock, limit, std::move(writing));
    std::optional<Status> written = co_await std::move(limited);
    if (!written)
        co_return fail(
            fmt::format("The update service stopped taking data for {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    co_return std::move(*written);
}

// `arrived` tells whether the radio took the whole image, after which it may be starting it.
runtime::Task<Status> ota_attempt(const std::string& host, const std::string& request,
                                  const Bytes& image, const OtaProgressFn& progress,
                                  runtime::Clock& clock, const OtaOptions& options, bool& arrived) {
    // The socket belongs to this attempt and closes on every way out, so a retry begins again with
    // a new connection, the request line and the image from its first byte.
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto connecting = link::connect_tcp_socket(socket, host, options.port);
    auto limited = runtime::with_deadline(clock, options.connect_limit, std::move(connecting));
    std::optional<Status> connected = co_await std::move(limited);
    // Two failures are kept apart here: no result within connect_limit, and a connection attempt
    // that ended with an error of its own.
    if (!connected)
        co_return fail(fmt::format("Timed out reaching {}:{}", one_line(host), options.port));
    VANTREL_CO_TRY(std::move(*connected));

    auto asking = ota_write(
        socket, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
        clock, options.write_limit);
    VANTREL_CO_TRY(co_await std::move(asking));
    LineReader reader{socket};
    // No image byte is sent before "OK". "ERASING" is only reported, and lines of other kinds are
    // skipped. Each line gets a fresh read limit, so a long erase can go on as long as lines keep
    // coming.
    for (;;) {
        auto reading = ota_read_line(reader, clock, options.read_limit);
        VANTREL_CO_TRY_ASSIGN(line, co_await std::move(reading));
        if (line == "OK") break;
        if (line == "ERASING") {
            report(progress, Step::Erasing);
        } else if (line.starts_with("ERR ")) {
            // The kind `refused` is what tells run_ota_update not to try again. The four
            // characters of "ERR " are cut off, so "ERR Busy" is reported as "Busy".
            co_return fail(ErrorKind::refused,
                           "The radio refused the update: " + one_line(line.substr(4)));
        }
    }
    const std::uint64_t total = image.size();
    for (std::size_t sent = 0; sent < image.size();) {
        // The last chunk is whatever remains: an image of 2500 bytes goes out as 1024, 1024 and
        // 452.
        const std::size_t chunk = std::min(kOtaChunkBytes, image.size() - sent);
        auto sending =
            ota_write(socket, std::span(image).subspan(sent, chunk), clock, options.write_limit);
        VANTREL_CO_TRY(co_await std::move(sending));
        sent += chunk;
        // Counts bytes handed to the system, which may be ahead of what the radio has received.
        report(progress, Step::Sending, sent, total);
    }
    report(progress, Step::Verifying);
    for (;;) {
        auto reading = ota_read_line(reader, clock, options.read_limit);
        Result<std::string> answer = co_await std::move(reading);
        // The only place that can set `arrived`; earlier failures leave it false and so allow a
        // retry. If the system can't tell the queue length, the empty optional doesn't equal 0 and
        // the image counts as not arrived.
        if (!answer) {
            // No verdict: the image arrived only if the receiver took every byte of it.
            arrived = unacknowledged_bytes(socket) == std::optional<std::size_t>(0);
            co_return std::move(answer).error();
        }
        const std::string& line = *answer;
        if (line == "OK") co_return Status();
        if (line.starts_with("ERR "))
            co_return fail(ErrorKind::refused,
                           "The radio rejected the firmware: " + one_line(line.substr(4)));
    }
}

}  // namespace

Status check_ota_app_image(std::span<const std::uint8_t> image, std::string_view name) {
    // The empty test comes first, since reading the first byte of an empty span is undefined.
    if (image.empty() || image[0] != 0xE9)
        return fail(fmt::format("{} isn't an ESP32 firmware image", one_line(name)));
    // Compared in lower case, so a name ending in ".FACTORY.BIN" is caught as well.
    const std::string lower = ascii_lowercase(name);
    if (lower.size() > 11 && lower.ends_with(".factory.bin"))
        return fail(
            fmt::format("{} is a full (factory) image. Updating over WiFi needs the "
                        "app-only .bin from the same release.",
                        one_line(name)));
    return {};
}

std::string ota_request_line(std::span<const std::uint8_t> image) {
    const auto digest = sha256(image);
    // The format applies to each of the 32 bytes, so a byte of 10 becomes "0a" and the hash is
    // always 64 digits long.
    return fmt::format("OTA {} {:02x}\n", image.size(), fmt::join(digest, ""));
}

Error ota_unreachable_error(const Error& cause) {
    return prefixed("", cause,
                    ". Is the radio on the same network, with firmware 2.7.18 or later?");
}

runtime::Task<Status> run_ota_update(std::shared_ptr<radio::Session> session, std::string host,
                                     Bytes image, OtaProgressFn progress, runtime::Clock& clock,
                                     OtaOptions options) {
    // Session, host, image and callback are taken by value, so they live in the coroutine while it
    // is suspended. `clock` is a reference and must outlive the task.
    const auto digest = sha256(image);
    const std::string request = ota_request_line(image);
    report(progress, Step::RequestingRestart);
    proto::AdminMessage restart;
    auto& event = restart.payload_variant.emplace<proto::AdminMessage::ota_request>();
    event.reboot_ota_mode = 2;  // OTA_WIFI
    event.ota_hash.assign(digest.begin(), digest.end());
    // The session is given up here; everything after the restart request runs over TCP alone. If
    // the request fails, no attempt is made.
    auto asking = radio::admin_request(std::move(session), std::nullopt, std::move(restart),
                                       radio::AdminWait::nothing);
    VANTREL_CO_TRY(co_await std::move(asking));
    report(progress, Step::WaitingForRestart);
    co_await runtime::sleep_for(clock, options.restart_pause);

    std::optional<Error> last_error;
    // With the default options, five failed attempts cost 5 s of restart pause and five retry
    // pauses of 2 s, besides the time of the attempts themselves.
    for (int attempt = 1; attempt <= options.attempts; ++attempt) {
        bool arrived = false;
        auto trying = ota_attempt(host, request, image, progress, clock, options, arrived);
        Status done = co_await std::move(trying);
        if (done) co_return done;
        // The radio's own refusals are final; trying again would only repeat them.
        if (done.kind() == ErrorKind::refused) co_return std::move(done).error();
        // The whole image arrived and the verdict didn't: the radio may be starting the new
        // firmware already, and sending it again could only disturb that. An image it didn't
        // take whole is sent again.
        if (arrived)
            co_return prefixed(
                "The whole firmware was sent, but no verdict came from the radio (", done,
                "). It may have taken the update: once it has restarted, connect to it and check "
                "its firmware version before trying again.");
        wifi_update_log.info("update attempt {} of {} failed: {}", attempt, options.attempts,
                             done.message());
        // Only the last attempt's error reaches the caller; the earlier ones are found in the log.
        last_error = std::move(done).error();
        co_await runtime::sleep_for(clock, options.retry_pause);
    }
    // `last_error` is empty only when the options allow no attempt at all.
    co_return ota_unreachable_error(last_error ? *last_error
                                               : fail("Couldn't reach the radio's update service"));
}

std::optional<std::string> ota_cli_line(std::atomic<std::uint64_t>& last_printed,
                                        const OtaProgress& p) {
    switch (p.step) {
        case Step::RequestingRestart:
            return std::nullopt;
        case Step::WaitingForRestart:
            return "Waiting for device to reboot into OTA mode...";
        case Step::Erasing:
            return "Device is erasing flash...";
        case Step::Verifying:
            return "Firmware sent, waiting for verification...";
        case Step::Sending:
            break;
    }
    // Integer division does the rounding down: 1024 of 4000 gives 25, then 2, then 20. The lower
    // bound of 1 avoids a division by zero for a total of 0.
    const std::uint64_t percent = p.sent * 100 / std::max<std::uint64_t>(p.total, 1) / 10 * 10;
    // The new value is stored whether or not a line is written. When a retry starts over, the
    // percent drops from, say, 40 to 0, which differs and so is printed again.
    if (last_printed.exchange(percent) == percent) return std::nullopt;
    return fmt::format("[{:>3}%] Sent {} of {} bytes...", percent, p.sent, p.total);
}

OtaProgressFn ota_cli_progress(std::function<void(std::string)> write_line) {
    // The cell is shared because a std::function may be copied, and the copies must agree on what
    // was printed last. No percent reaches the starting value, so the first Sending report always
    // writes.
    auto cell =
        std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
    return [cell, write_line = std::move(write_line)](const OtaProgress& p) {
        if (auto line = ota_cli_line(*cell, p)) write_line(std::move(*line));
    };
}

}  // namespace vantrel::firmware
