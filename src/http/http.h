// The one HTTP client every outside request goes through (map builds and archives, firmware):
// GET with an optional byte range, a size-checked body, progress and cancel, the proxy from
// VANTREL_PROXY or the conventional variables. Blocking libcurl calls run on the runtime's
// blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/proxy.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace vantrel::http {

inline constexpr std::string_view kUserAgent = "Vantrel/0.1.0";
inline constexpr long kMaxRedirects = 10;
// A body larger than this is refused unless the request allows more.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{64} << 20;
inline constexpr std::size_t kMaxHeaderBytes = 64 << 10;

struct HttpTiming {
    std::chrono::milliseconds connect{15'000};  // to the server, or to the proxy
    // No byte of the answer for this long ends the request as a stall. There is no cap on the
    // whole request: an answer that keeps coming is read to its end (its size is bounded).
    std::chrono::milliseconds stall{30'000};
};

struct Request {
    std::string url;
    // Inclusive first and last byte.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    std::size_t max_body = kDefaultMaxBody;
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    std::shared_ptr<const std::atomic<bool>> cancel;
    // A cap on the whole request, for answers that keep coming too slowly to stall; 0: none.
    std::chrono::milliseconds whole{0};
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
    std::string body;
};

// Why a request failed, in the client's own words, with the status of the answer that had
// begun to arrive (0 when none had).
struct Fault {
    std::string text;
    long status = 0;
    bool too_large = false;  // the body grew past the request's limit
    bool cancelled = false;  // the request's cancel flag was set
    // Nothing came for the timing's stall limit (a server that never answered included); callers
    // word it with how far the body had come.
    bool stalled = false;
    std::uint64_t received = 0;             // body bytes of the last answer
    std::optional<std::uint64_t> expected;  // its declared length, when it declared one
    bool too_slow = false;                  // the request's cap on the whole request passed
};

using Outcome = std::variant<Response, Fault>;

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long status);

class Client {
  public:
    struct Pool;
    // `clock` (the shared runtime's when none is given) measures the stall limit.
    Client(ProxyChoice proxy, HttpTiming timing, std::shared_ptr<runtime::Clock> clock = nullptr);

    runtime::Task<Outcome> get(Request request) const;
    const ProxyChoice& proxy() const { return proxy_; }

  private:
    ProxyChoice proxy_;
    HttpTiming timing_;
    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<Pool> pool_;  // kept-alive connections, shared by copies of the client
};

// A new client with an empty pool, its proxy read from the environment now.
Client http_client(HttpTiming timing = {});

}  // namespace vantrel::http
