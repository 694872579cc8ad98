#include "main/companion.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/options.h"
#include "pipe/client.h"
#include "runtime/notifier.h"
#include "runtime/runtime.h"
#include "util/text.h"

namespace vantrel {

namespace {

namespace asio = boost::asio;

// False when the stream refused the line (a full disk, a closed pipe).
bool print_line(std::FILE* to, const std::string& text) {
    const bool written =
        std::fwrite(text.data(), 1, text.size(), to) == text.size() && std::fputc('\n', to) != EOF;
    return std::fflush(to) == 0 && written;
}

// A reply line as the terminal gets it: each of its lines as terminal_text shows it, so a text
// from the mesh that a command passed on raw still can't steer the terminal.
std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out += terminal_text(text.substr(start, end - start));
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

// The first output line the terminal refused, with the system's reason.
struct OutputFault {
    std::mutex mutex;
    std::optional<int> error;
    runtime::Notifier noticed;
    bool cut_off = false;  // the connection closed before the done reply
    // What reads the output went away (`vantrel --sendtext x | true`): the command runs on to
    // its end without its output, so that its status still tells what it did.
    bool closed = false;
    bool runs_until_stopped = false;  // --listen and the like end with their output instead
};

// Whether the command keeps running until it is stopped (its output is all it does).
bool runs_until_stopped(const std::vector<std::string>& words) {
    std::vector<std::string> options = words;
    if (!options.empty() && (options.front() == "vantrel" || options.front() == "meshtastic"))
        options.erase(options.begin());
    auto parsed = cli::parse_cli_args(options);
    if (!parsed) return false;
    for (const char* name : {"listen", "reply", "gpio_watch", "tunnel"})
        if (parsed->has(name)) return true;
    return false;
}

runtime::Task<void> wait_interrupt() {
    const auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    auto waiting = signals.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
}

runtime::Task<void> wait_output_fault(std::shared_ptr<OutputFault> fault) {
    auto waiting = fault->noticed.wait();
    (void)co_await std::move(waiting);
}

// The exchange, or nothing when Ctrl-C came first or the terminal refused a line (the
// connection closes, which cancels the request in the running Vantrel).
runtime::Task<std::optional<pipe::ForwardResult>> race_interrupt(
    pipe::Request request, std::shared_ptr<OutputFault> fault) {
    using namespace asio::experimental::awaitable_operators;
    pipe::ClientOptions options;
    options.on_line = [fault](const pipe::LineReply& line) {
        const bool out = line.level == "did";
        {
            std::lock_guard lock(fault->mutex);
            if (out && fault->closed) return;  // nothing reads it any more
        }
        if (print_line(out ? stdout : stderr, printable(line.text))) return;
        const int error = errno;
        std::lock_guard lock(fault->mutex);
        if (fault->error) return;
        if (out && error == EPIPE && !fault->runs_until_stopped) {
            fault->closed = true;
            return;
        }
        fault->error = error;
        fault->noticed.notify();
    };
    options.on_cut_off = [fault] {
        std::lock_guard lock(fault->mutex);
        fault->cut_off = true;
    };
    auto forwarding = pipe::forward_to_running_app(std::move(request), std::move(options));
    auto interrupted = wait_interrupt();
    auto refused = wait_output_fault(fault);
    auto raced = co_await (std::move(forwarding) || std::move(interrupted) || std::move(refused));
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

// The race's sides start and end on one strand: its cancellation isn't thread-safe.
runtime::Task<std::optional<pipe::ForwardResult>> exchange(pipe::Request request,
                                                           std::shared_ptr<OutputFault> fault) {
    auto stranded =
        asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                       race_interrupt(std::move(request), std::move(fault)), asio::use_awaitable);
    co_return co_await std::move(stranded);
}

}  // namespace

int run_companion(std::vector<std::string> words) {
    // A closed pipe (`vantrel --nodes | head -1`) is an output that can't be written: the write
    // fails with EPIPE, and the command runs on to its end and its status says what it did
    // (one that runs until stopped ends there with status 1), with the closed output said on
    // standard error, instead of the process being killed without a word.
    std::signal(SIGPIPE, SIG_IGN);
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) words = cli::absolute_path_words(std::move(words), cwd);
    auto fault = std::make_shared<OutputFault>();
    fault->runs_until_stopped = runs_until_stopped(words);
    const auto result = runtime::block_on(
        exchange(pipe::Request{std::move(words), false, false}, fault), "vantrel command");
    // Output that didn't reach the terminal is a failed command, whatever the radio did; the
    // reason goes to standard error when that still takes it.
    std::optional<int> refused;
    bool cut_off = false;
    bool closed = false;
    {
        std::lock_guard lock(fault->mutex);
        refused = fault->error;
        cut_off = fault->cut_off;
        closed = fault->closed;
    }
    if (closed && !refused)
        (void)print_line(stderr,
                         "The command's output was closed before it ended (nothing reads it any "
                         "more): the rest of it was dropped, and the command ran to its end.");
    if (refused) {
        (void)print_line(
            stderr, "Couldn't write the command's output: " + std::string(std::strerror(*refused)));
        return 1;
    }
    if (!result) return 130;
    if (!*result) {
        (void)print_line(stderr, result->message());
        return 1;
    }
    if (cut_off) {
        (void)print_line(stderr,
                         "The running Vantrel ended the command before it finished: it stops a "
                         "command whose output isn't read in time (a paused terminal, or a pipe "
                         "that nothing reads).");
        return 1;
    }
    if (!result->value()) {
        (void)print_line(stderr,
                         "Vantrel isn't running, so there is nothing to send the command to.");
        return 1;
    }
    return *result->value() ? 0 : 1;
}

}  // namespace vantrel
