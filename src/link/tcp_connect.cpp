/*
 * Turns a host and port into a connected socket in two stages. The first yields a list of
 * endpoints that is never empty on success, either from the host text itself or from a blocking
 * lookup on a separate thread. The second tries them in order on the caller's one socket and stops
 * at the first that connects. Failures come back as a sentence for the user with the system's text
 * as the cause.
 */
#include "link/tcp_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/oneshot.h"
#include "util/text.h"

namespace vantrel::link {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The user's sentence for a failed connection attempt; the system's text is the cause.
Error connect_failure(const std::string& address, const boost::system::error_code& ec) {
    // Stays empty for other errors, such as a timeout; the sentence then ends after the address
    // and only the cause tells more.
    std::string why;
    if (ec == asio::error::connection_refused) {
        why = ": it refused the connection";
    } else if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) {
        why = ": the network can't reach it";
    }
    return fail("Couldn't connect to " + one_line(address) + why, ec.message());
}

// Blocks until the system answers, which is why it runs on the lookup thread. The service "0" is a
// filler: only the addresses are kept, and the caller adds the real port.
Result<std::vector<std::string>> system_lookup(const std::string& host) {
    asio::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host, "0", ec);
    if (ec) return fail("Couldn't find the address " + one_line(host), ec.message());
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
    return out;
}

using LookupAnswer = runtime::OneShot<Result<std::vector<std::string>>>;

// The addresses to try: the host itself when it is an address, else what the lookup gives.
// The lookup runs on a thread of its own whose answer comes back through a one-shot; when
// this task is cancelled at the connect limit, the thread finishes by itself and its answer
// is dropped.
runtime::Task<Result<std::vector<tcp::endpoint>>> endpoints_of(std::string host, std::uint16_t port,
                                                               NameLookup lookup) {
    boost::system::error_code not_address;
    const auto address = asio::ip::make_address(host, not_address);
    // A literal address needs neither a lookup nor a thread.
    if (!not_address) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
    if (!lookup) lookup = system_lookup;
    auto [answer_tx, answer_rx] = LookupAnswer::create();
    try {
        std::thread([lookup = std::move(lookup), host, tx = std::move(answer_tx)]() mutable {
            // An exception that left the thread function would end the whole process, so it is
            // sent back as an ordinary failure.
            try {
                tx.send(lookup(host));
            } catch (const std::exception& e) {
                tx.send(fail("Couldn't find the address " + one_line(host), e.what()));
            }
        }).detach();
    } catch (const std::system_error& e) {
        co_return fail("Couldn't find the address " + one_line(host), e.what());
    }
    auto receiving = answer_rx.get();
    auto answer = co_await std::move(receiving);
    if (!answer)
        co_return fail("Couldn't find the address " + one_line(host),
                       "the lookup ended without an answer");
    VANTREL_CO_TRY_ASSIGN(names, std::move(*answer));
    std::vector<tcp::endpoint> out;
    // Texts that are no address are skipped, which a lookup passed in by the caller may produce.
    // Only when none is left does the whole lookup fail.
    for (const auto& text : names) {
        boost::system::error_code bad;
        const auto a = asio::ip::make_address(text, bad);
        if (!bad) out.emplace_back(a, port);
    }
    if (out.empty())
        co_return fail("Couldn't find the address " + one_line(host),
                       "could not resolve to any address");
    co_return out;
}

}  // namespace

runtime::Task<Status> connect_tcp_socket(tcp::socket& socket, std::string host, std::uint16_t port,
                                         NameLookup lookup) {
    const std::string address = host + ":" + std::to_string(port);
    auto resolving = endpoints_of(host, port, std::move(lookup));
    VANTREL_CO_TRY_ASSIGN(endpoints, co_await std::move(resolving));
    boost::system::error_code last;
    for (const auto& endpoint : endpoints) {
        boost::system::error_code ignored;
        // A socket that failed to connect can't be relied on for another try. Once closed,
        // async_connect opens it again for the endpoint's own protocol, so IPv4 and IPv6 addresses
        // can follow each other.
        socket.close(ignored);
        auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            // Failing to set the option is ignored: the connection itself stands.
            socket.set_option(tcp::no_delay(true), ignored);
            co_return Status();
        }
        last = ec;
        // Going on would start a new attempt for each remaining address after the caller has given
        // up.
        if (ec == asio::error::operation_aborted) break;  // the connect limit passed
    }
    // Only the last attempt is reported: if the first address timed out and the second refused,
    // the user reads "it refused the connection".
    co_return connect_failure(address, last);
}

}  // namespace vantrel::link
