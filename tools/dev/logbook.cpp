// `vantrel-dev logbook` reads the logbook files of a storage folder (the data folder's
// "history"); `vantrel-dev monitor` watches a serial port as the serial monitor does, writing
// each line typed on standard input to the port.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "dev_command.h"
#include "logbook/logbook.h"
#include "logbook/serial_monitor.h"
#include "platform/credential_store.h"
#include "runtime/runtime.h"
#include "util/int_text.h"
#include "vault/application_id.h"
#include "vault/passphrase.h"
#include "vault/settings.h"
#include "vault/storage.h"

namespace vantrel::dev {
namespace {

// The help in main splits this text at its first line break: the arguments stand before it, the
// description after. A wrong call prints all of it through failed.
const char kLogbookUsage[] =
    "list DIR | read DIR ID\n"
    "lists a storage folder's saved logs, or prints one (a locked folder asks for its\n"
    "passphrase)";
const char kMonitorUsage[] =
    "PORT BAUD\n"
    "watches a serial port's lines, as the serial monitor does; standard input goes to the port";

// Opens the storage first and unlocks it if needed, then lets a Logbook work on it. The word and
// the argument count must both fit, so "read DIR" without an id ends in the usage message. Each
// failure returns 1 through failed.
int run_logbook(std::span<const std::string> args) {
    const bool list = args.size() == 2 && args[0] == "list";
    const bool read = args.size() == 3 && args[0] == "read";
    if (!list && !read) return failed("logbook", std::string("usage: ") + kLogbookUsage);
    auto opened =
        vault::storage_open(args[1], platform::system_credential_store(), vault::kApplicationId);
    if (!opened) return failed("logbook", opened.message());
    std::shared_ptr<vault::Storage> storage = *opened;
    // Only reading asks for the passphrase; a listing goes ahead without the key. The prompt goes
    // to stderr, so stdout carries nothing but the log lines.
    if (read && !storage->has_key()) {
        std::fprintf(stderr, "passphrase: ");
        std::string line;
        // End of input counts as no passphrase, while an empty line is still passed on to
        // unlock_storage.
        if (!std::getline(std::cin, line)) return failed("logbook", "No passphrase given");
        if (auto unlocked = vault::unlock_storage(*storage, line); !unlocked)
            return failed("logbook", unlocked.message());
    }
    // The logbook gets its storage through a callback. The lambda holds a shared pointer to the
    // very object unlocked above, so the key set there also serves logbook_read.
    logbook::Logbook lb([storage]() -> Result<std::shared_ptr<vault::Storage>> { return storage; },
                        runtime::shared_runtime().clock_ptr());
    if (list) {
        auto chunks = logbook::logbook_list_files(lb);
        if (!chunks) return failed("logbook", chunks.message());
        // The casts make the arguments match %lld and %llu whatever integer types the fields have.
        for (const auto& c : *chunks)
            std::printf("%lld (%llu bytes)\n", static_cast<long long>(c.id),
                        static_cast<unsigned long long>(c.bytes));
        return 0;
    }
    auto id = parse_i64(args[2]);
    if (!id) return failed("logbook", "The file id must be a whole number: " + id.message());
    auto lines = logbook::logbook_read(lb, *id);
    if (!lines) return failed("logbook", lines.message());
    for (const auto& l : *lines) std::printf("%s\n", logbook::line_json(l).c_str());
    return 0;
}

// Runs until standard input ends: that is what leaves the loop and stops the monitor. Both
// arguments are checked before the port is touched.
int run_monitor(std::span<const std::string> args) {
    if (args.size() != 2) return failed("monitor", std::string("usage: ") + kMonitorUsage);
    auto baud = parse_u32(args[1]);
    if (!baud) return failed("monitor", "The baud rate must be a whole number: " + baud.message());
    logbook::SerialMonitor monitor(runtime::shared_runtime().clock_ptr());
    // Flushed after each payload, so lines show up at once even when stdout is a pipe and would
    // otherwise be buffered.
    auto emit = [](JsonText payload) {
        std::printf("%s\n", payload.text.c_str());
        std::fflush(stdout);
    };
    auto started = logbook::serial_monitor_start(monitor, std::nullopt, args[0], *baud, emit);
    if (!started) return failed("monitor", started.message());
    std::string line;
    while (std::getline(std::cin, line)) {
        // getline has removed the line break, so the monitor is handed the bare text. A failed
        // write is reported and the loop goes on with the next line.
        if (auto written = logbook::serial_monitor_write(monitor, line, std::nullopt); !written)
            std::fprintf(stderr, "%s\n", written.message().c_str());
    }
    logbook::stop_monitor(monitor);
    // The reader notices within one read time-out and prints its closing event.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("logbook", kLogbookUsage, run_logbook);
VANTREL_DEV_COMMAND("monitor", kMonitorUsage, run_monitor);

}  // namespace vantrel::dev
