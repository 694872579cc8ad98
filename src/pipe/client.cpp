/*
 * Sends one request to a running copy over a local stream socket and follows its replies to the
 * end. forward_to_running_app checks the request, connects, checks the peer, writes, then
 * alternates between taking whole lines from a buffer and reading more into it. probe_running_app
 * sends a show request through the same path under a time limit and reduces the nested result to
 * one outcome.
 */
#include "pipe/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipe/socket_io.h"
#include "runtime/with_deadline.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::pipe {

namespace asio = boost::asio;

namespace {

// The word as a person can read it back: as one_line shows it, cut after 60 characters.
std::string shown_word(std::string_view word) {
    return one_line(word, 60);
}

}  // namespace

// Stops at the first bad word and counts from one, so a bad words[0] is reported as "Argument 1".
Status check_request_words(const Request& request) {
    for (std::size_t i = 0; i < request.words.size(); ++i)
        if (!utf8::valid(request.words[i]))
            return fail("Argument " + std::to_string(i + 1) + " (" + shown_word(request.words[i]) +
                        ") isn't UTF-8 text, so the command wasn't sent.");
    return {};
}

runtime::Task<ForwardResult> forward_to_running_app(Request request, ClientOptions options) {
    VANTREL_CO_TRY(check_request_words(request));
    // The line ends with a line feed that the limit doesn't count, hence the one extra byte
    // allowed below: 1,048,576 bytes of JSON plus the line feed still pass.
    const std::string line = request_line(request);
    // The server would refuse it, likely before it has all been sent.
    if (line.size() > kMaxRequestLine + 1) co_return fail(std::string(kRequestTooLongText));
    if (!options.place) {
        auto place = platform::command_socket_place_from_env();
        // Without a runtime folder no Vantrel can be listening either.
        if (!place) co_return std::optional<bool>();
        options.place = std::move(*place);
    }
    const auto executor = co_await asio::this_coro::executor;
    Socket socket(executor);
    // as_tuple hands errors back as values, so a failed connect becomes the "nobody listens"
    // result and not an exception.
    auto connecting =
        socket.async_connect(asio::local::stream_protocol::endpoint(options.place->socket.string()),
                             asio::as_tuple(asio::use_awaitable));
    auto [connect_error] = co_await std::move(connecting);
    if (connect_error) co_return std::optional<bool>();
    // This must stay ahead of the write: the request's words may go only to a server that the
    // check admits.
    if (!options.server(socket.native_handle()))
        co_return fail("The vantrel command's socket " + shown_path(options.place->socket) +
                       " is served by another user, so nothing was sent to it.");
    auto writing = write_text(socket, line);
    const bool written = co_await std::move(writing);
    // A server that refused the connection may have said why before closing it.
    bool said = false;
    std::string buffer;
    char chunk[kReadBuffer];
    for (;;) {
        // One read can bring several lines, or part of one, so every whole line is handled before
        // reading again. The done reply ends the exchange and anything buffered after it is
        // dropped.
        while (auto line = take_line(buffer)) {
            if (!utf8::valid(*line))
                co_return fail("The running Vantrel sent a reply that isn't UTF-8 text.");
            VANTREL_CO_TRY_ASSIGN(reply, read_reply(*line));
            if (const auto* done = std::get_if<DoneReply>(&reply))
                co_return std::optional<bool>(done->ok);
            said = true;
            if (options.on_line) options.on_line(std::get<LineReply>(reply));
        }
        // Only an unfinished line is left here, so this bounds what a server that never sends a
        // line feed can make us hold.
        if (buffer.size() > kMaxReplyLine)
            co_return fail("The running Vantrel sent a reply line longer than 16 MiB.");
        auto reading =
            socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        // Bytes that arrive together with an error are kept and parsed first; the checks below act
        // only when a read brought nothing.
        buffer.append(chunk, n);
        // After a failed write, any line already passed on stands as the explanation, so the
        // result is a plain false; without one the caller gets an error.
        if (!written && n == 0) {
            if (said) co_return std::optional<bool>(false);
            co_return fail("Couldn't send the command to the running Vantrel.");
        }
        if (ec == asio::error::eof && n == 0) {
            if (options.on_cut_off) options.on_cut_off();
            co_return std::optional<bool>(false);
        }
        if (ec && n == 0)
            co_return fail("Couldn't read the running Vantrel's reply: " + ec.message());
    }
}

runtime::Task<ProbeOutcome> probe_running_app(runtime::Clock& clock, runtime::Duration limit,
                                              ClientOptions options) {
    // No words, no dry run, show set.
    auto forwarding = forward_to_running_app(Request{{}, false, true}, std::move(options));
    auto bounded = runtime::with_deadline(clock, limit, std::move(forwarding));
    // The race's two sides start and end on one strand: its cancellation isn't thread-safe.
    auto stranded = asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                   std::move(bounded), asio::use_awaitable);
    const std::optional<ForwardResult> result = co_await std::move(stranded);
    // The outer optional is empty when the limit ran out. Inside it, an error or an empty flag
    // means start, true means the window was shown, and false, which includes a connection closed
    // before its done reply, means headless.
    if (!result) co_return ProbeOutcome::no_answer;
    if (!*result || !result->value()) co_return ProbeOutcome::start;
    co_return *result->value() ? ProbeOutcome::shown_elsewhere : ProbeOutcome::headless;
}

}  // namespace vantrel::pipe
