#include "pipe/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipe/socket_io.h"
#include "runtime/with_deadline.h"
#include "util/utf8.h"

namespace vantrel::pipe {

namespace asio = boost::asio;

runtime::Task<ForwardResult> forward_to_running_app(Request request, ClientOptions options) {
    if (!options.place) {
        auto place = platform::command_socket_place_from_env();
        // Without a runtime folder no Vantrel can be listening either.
        if (!place) co_return std::optional<bool>();
        options.place = std::move(*place);
    }
    const auto executor = co_await asio::this_coro::executor;
    Socket socket(executor);
    auto connecting = socket.async_connect(
        asio::local::stream_protocol::endpoint(options.place->socket.string()),
        asio::as_tuple(asio::use_awaitable));
    auto [connect_error] = co_await std::move(connecting);
    if (connect_error) co_return std::optional<bool>();
    if (!options.server(socket.native_handle()))
        co_return fail("The vantrel command's socket " + options.place->socket.string() +
                       " is served by another user, so nothing was sent to it.");
    auto writing = write_text(socket, request_line(request));
    const bool written = co_await std::move(writing);
    if (!written) co_return fail("Couldn't send the command to the running Vantrel.");
    std::string buffer;
    char chunk[kReadBuffer];
    for (;;) {
        while (auto line = take_line(buffer)) {
            if (!utf8::valid(*line))
                co_return fail("The running Vantrel sent a reply that isn't UTF-8 text.");
            auto reply = read_reply(*line);
            if (!reply) co_return std::move(reply).error();
            if (const auto* done = std::get_if<DoneReply>(&*reply))
                co_return std::optional<bool>(done->ok);
            if (options.on_line) options.on_line(std::get<LineReply>(*reply));
        }
        if (buffer.size() > kMaxReplyLine)
            co_return fail("The running Vantrel sent a reply line longer than 16 MiB.");
        auto reading =
            socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        buffer.append(chunk, n);
        if (ec == asio::error::eof && n == 0) co_return std::optional<bool>(false);
        if (ec && n == 0)
            co_return fail("Couldn't read the running Vantrel's reply: " + ec.message());
    }
}

runtime::Task<ProbeOutcome> probe_running_app(runtime::Clock& clock, runtime::Duration limit,
                                              ClientOptions options) {
    auto forwarding = forward_to_running_app(Request{{}, false, true}, std::move(options));
    auto bounded = runtime::with_deadline(clock, limit, std::move(forwarding));
    // The race's two sides start and end on one strand: its cancellation isn't thread-safe.
    auto stranded = asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                   std::move(bounded), asio::use_awaitable);
    const std::optional<ForwardResult> result = co_await std::move(stranded);
    if (!result) co_return ProbeOutcome::no_answer;
    if (!*result || !result->value()) co_return ProbeOutcome::start;
    co_return *result->value() ? ProbeOutcome::shown_elsewhere : ProbeOutcome::headless;
}

}  // namespace vantrel::pipe
