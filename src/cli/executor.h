// The command-line executor: one entry, `run_cli_words`, for the command box, scripts, script
// dry runs and the command pipe. It parses the words, refuses what Vantrel never does and what
// the caller may not do, answers --help and --version, settles the destination, channel index
// and time-out, then runs the option families in one fixed order, reporting every step as
// lines through the caller's sink. The first failure ends the call; nothing is rolled back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/destination.h"
#include "cli/options.h"
#include "proto/ports.h"
#include "radio/radio_info.h"
#include "radio/remote_settings.h"
#include "runtime/async_lock.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {
struct Session;
}
namespace vantrel::zozi {
struct Zozi;
}

namespace vantrel::cli {

enum class CliLevel : std::uint8_t { Did, Warn };
// "did" or "warn", the texts the sinks pass on.
std::string_view cli_level_text(CliLevel level);

struct CliLine {
    CliLevel level = CliLevel::Did;
    std::string text;
    friend bool operator==(const CliLine&, const CliLine&) = default;
};

// Called from the executor's own task only, in the order the lines are to appear.
using CliSink = std::function<void(CliLine)>;

// A caller's rights: may change settings; may restart, reset or remove.
struct Perms {
    bool settings = false;
    bool danger = false;
};

// A script's send limiter: at least `interval_secs` between two transmitting steps.
struct SendLimit {
    SendLimit(std::shared_ptr<runtime::Clock> clock, runtime::TimePoint start,
              std::uint64_t interval_secs)
        : clock(std::move(clock)), next_allowed(start), interval_secs(interval_secs) {}

    const std::shared_ptr<runtime::Clock> clock;
    runtime::AsyncLock lock;
    runtime::TimePoint next_allowed;  // under lock
    const std::uint64_t interval_secs;
};

struct CliContext {
    CliSink sink;
    std::shared_ptr<SendLimit> send_limit;  // none: transmitting steps never wait
    std::shared_ptr<radio::Session> session;
    std::shared_ptr<zozi::Zozi> mesh;
    Perms perms;
    bool dry_run = false;
    // The vantrel command in a terminal: the only caller of the options that run until stopped.
    bool terminal = false;
    // Told of a remote node's settings as the session knows them after a write it acknowledged
    // (the page shows them, as after its own writes); none: nobody is told.
    std::function<void(const radio::RemoteSettings&)> remote_written;
};

inline constexpr std::uint64_t kDefaultTimeoutSecs = 60;

// What the steps before the families settle, read by every family.
struct CliState {
    std::uint32_t own_num = 0;
    std::uint32_t dest = proto::kBroadcastNode;
    std::optional<std::uint32_t> remote;  // --dest when neither broadcast nor the own radio
    std::optional<std::uint32_t> ch_index;
    std::uint64_t timeout_secs = kDefaultTimeoutSecs;
    // The settings options given (SETTINGS_OPTIONS only), in command-line order.
    std::vector<std::string> settings_given;
    // The executor's copy of the connected radio's picture and the settings the configuration
    // step starts from.
    radio::RadioInfo picture;
    changes::RadioSettings current;
    // The configuration step collected at least one change (shown or applied): the information
    // families then read a fresh copy of the picture.
    bool settings_changed = false;

    // `timeout_secs` after `now`, saturated at the clock's end for any size of time-out.
    runtime::TimePoint timeout_deadline(runtime::TimePoint now) const;
};

// Option names of the gates, in table order.
extern const std::vector<std::string_view> kRefusedOptions;
extern const std::vector<std::string_view> kTerminalOnlyOptions;
extern const std::vector<std::string_view> kSettingsOptions;
extern const std::vector<std::string_view> kDangerOptions;
extern const std::vector<std::string_view> kNoEffectOptions;

// The --help line.
extern const std::string_view kHelpLine;
// The --version line.
extern const std::string_view kVersionLine;

void emit_did(const CliContext& context, std::string text);
void cli_warn(const CliContext& context, std::string text);

// Drops a first word "vantrel" or "meshtastic", parses the rest and executes it. An empty list
// (or the command word alone) succeeds without output.
runtime::Task<Status> run_cli_words(const CliContext& context, std::vector<std::string> words);

// Steps after the gates: the own node (waited for), --dest, --ch-index, --timeout, and the
// copy of the radio's picture the families start from.
runtime::Task<Result<CliState>> settle_cli_state(const CliContext& context,
                                                 const OptionMap& options,
                                                 std::vector<std::string> settings_given);

// The gates, --help, --version, the state, then the families in order.
runtime::Task<Status> execute_cli_options(const CliContext& context, const OptionMap& options);

// Waits until the context's send limiter lets a transmitting step go; at once without one.
runtime::Task<void> wait_send_limit(const CliContext& context);

}  // namespace vantrel::cli
