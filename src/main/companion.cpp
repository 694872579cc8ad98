#include "main/companion.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/options.h"
#include "pipe/client.h"
#include "runtime/runtime.h"

namespace vantrel {

namespace {

namespace asio = boost::asio;

void print_line(std::FILE* to, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

runtime::Task<void> wait_interrupt() {
    const auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    auto waiting = signals.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
}

// The exchange, or nothing when Ctrl-C came first (the connection closes, which cancels the
// request in the running Vantrel).
runtime::Task<std::optional<pipe::ForwardResult>> race_interrupt(pipe::Request request) {
    using namespace asio::experimental::awaitable_operators;
    pipe::ClientOptions options;
    options.on_line = [](const pipe::LineReply& line) {
        print_line(line.level == "did" ? stdout : stderr, line.text);
    };
    auto forwarding = pipe::forward_to_running_app(std::move(request), std::move(options));
    auto interrupted = wait_interrupt();
    auto raced = co_await (std::move(forwarding) || std::move(interrupted));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

// The race's two sides start and end on one strand: its cancellation isn't thread-safe.
runtime::Task<std::optional<pipe::ForwardResult>> exchange(pipe::Request request) {
    auto stranded = asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                   race_interrupt(std::move(request)), asio::use_awaitable);
    co_return co_await std::move(stranded);
}

}  // namespace

int run_companion(std::vector<std::string> words) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) words = cli::absolute_path_words(std::move(words), cwd);
    const auto result = runtime::block_on(exchange(pipe::Request{std::move(words), false, false}),
                                          "vantrel command");
    if (!result) return 130;
    if (!*result) {
        print_line(stderr, result->message());
        return 1;
    }
    if (!result->value()) {
        print_line(stderr, "Vantrel isn't running, so there is nothing to send the command to.");
        return 1;
    }
    return *result->value() ? 0 : 1;
}

}  // namespace vantrel
