/*
 * Runs HTTP GET requests with libcurl on a blocking worker and returns either the response or a
 * Fault with a readable reason. Client::get borrows a handle from a shared pool, resets it, sets
 * every option anew, performs the transfer and puts the handle back. While it runs, libcurl calls
 * on_header, on_body and on_progress, which share one Transfer: they fill the response and raise
 * the flags that fault_text later reads. Certificates are checked against a bundle read once from
 * a folder of public authorities.
 */
#include "http/http.h"
#include "http/tls_roots.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "runtime/runtime.h"

namespace vantrel::http {

// The mutex guards only the list; a handle taken out of it belongs to one request until it is put
// back. The destructor needs no lock, because every running get holds a share of the pool and so
// keeps it alive.
struct Client::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;  // each keeps its own kept-alive connections
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
};

namespace {

void global_init() {
    // curl_global_init must come before other libcurl use and isn't thread-safe in every build, so
    // it runs once however many clients are made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request, reached by the callbacks through their user pointer. The three flags
// record why a callback stopped the transfer, which libcurl's own code doesn't tell.
struct Transfer {
    const Request* request = nullptr;
    Response response;
    bool too_large = false;
    bool cancelled = false;
    bool stalled = false;
    std::size_t header_bytes = 0;
    long answer_status = 0;  // of the answer arriving now
    std::chrono::milliseconds stall{0};
    const runtime::Clock* clock = nullptr;
    runtime::TimePoint last_byte{};  // of headers or body
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_byte = t.clock->now();
    // Written as a subtraction so that no sum can overflow; it can't go below zero, since the body
    // never grows past the limit. With a limit of 1000 and 900 bytes held, 100 more are taken and
    // 101 are refused.
    if (n > t.request->max_body - t.response.body.size()) {
        t.too_large = true;
        // Returning a count other than `n` makes libcurl end the transfer with a write error.
        return 0;
    }
    t.response.body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    t.last_byte = t.clock->now();
    // Each answer of a redirect chain starts anew: only the last one's headers are kept.
    if (line.starts_with("HTTP/")) {
        t.response.headers.clear();
        t.header_bytes = 0;
        // "HTTP/1.1 404 Not Found": the code after the first space.
        t.answer_status = 0;
        const auto space = line.find(' ');
        // The bound of 1000 stops a long run of digits from overflowing the number. Without a
        // space the loop doesn't run and the status stays 0.
        for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9' && t.answer_status < 1000; ++i)
            t.answer_status = t.answer_status * 10 + (line[i] - '0');
        return n;
    }
    // Counts whole lines with their line ends, including those without a colon that aren't stored;
    // the status line isn't counted.
    t.header_bytes += n;
    if (t.header_bytes > kMaxHeaderBytes) return 0;
    const auto colon = line.find(':');
    // The blank line that ends the headers comes through here too. It is accepted but not stored.
    if (colon == std::string_view::npos) return n;
    // "ETag: abc\r\n" is stored as the name "ETag" and the value "abc". Names keep the case in
    // which they were sent.
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// libcurl calls this at least about once a second even while nothing arrives, which is when
// the cancel flag and the stall limit are looked at.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    // A return value other than 0 makes libcurl abort the transfer, so a cancel takes effect at
    // the next call, not at once.
    if (t.request->cancel && t.request->cancel->load()) {
        t.cancelled = true;
        return 1;
    }
    // `last_byte` is first set just before the transfer, so the wait for the first header counts
    // towards the limit as well.
    if (t.clock->now() - t.last_byte >= t.stall) {
        t.stalled = true;
        return 1;
    }
    // Only the body of a successful answer is the download: an error page or a redirect's body
    // is not progress.
    if (t.request->progress && now > 0 && t.answer_status >= 200 && t.answer_status < 300)
        t.request->progress(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total));
    return 0;
}

std::string fault_text(CURLcode code, const Transfer& t) {
    // The flags go before the code, because after a callback stopped the transfer the code says
    // only that it was aborted or couldn't write.
    if (t.cancelled) return "Cancelled";
    if (t.stalled) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::duration<double>>(t.stall).count();
        // Shown without needless digits: 30000 ms reads "30 seconds" and 1500 ms reads "1.5
        // seconds".
        return fmt::format("The server sent nothing for {:g} seconds", seconds);
    }
    if (t.too_large) return fmt::format("The answer is larger than {} bytes", t.request->max_body);
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return "That isn't a web address that can be fetched";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Couldn't find the proxy's address";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Couldn't find the server's address";
        case CURLE_COULDNT_CONNECT:
            return "Couldn't connect to the server";
        case CURLE_OPERATION_TIMEDOUT:
            return "The server took too long to answer";
        case CURLE_TOO_MANY_REDIRECTS:
            return fmt::format("The server redirected more than {} times", kMaxRedirects);
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
            return "The connection closed before the whole answer arrived";
        case CURLE_GOT_NOTHING:
            return "The server closed the connection without answering";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return "The server's certificate couldn't be verified";
        case CURLE_SSL_CONNECT_ERROR:
            return "Couldn't make a secure connection to the server";
        case CURLE_PROXY:
            return "The proxy refused the request";
        // A body over the limit was already handled through `too_large`, so what remains is
        // on_header turning away headers over their limit.
        case CURLE_WRITE_ERROR:
            return "The answer's headers are too long";
        default:
            return fmt::format("The request failed ({})", curl_easy_strerror(code));
    }
}

}  // namespace

std::string status_text(long status) {
    struct Reason {
        long status;
        const char* text;
    };
    static constexpr Reason kReasons[] = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {410, "Gone"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const Reason& r : kReasons)
        if (r.status == status) return fmt::format("{} {}", status, r.text);
    // A status that isn't in the table is shown as the bare number, such as "418".
    return fmt::format("{}", status);
}

Result<std::string> read_root_bundle(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    // The failures below share this one message, which public_roots keeps and transfer_fault shows
    // in place of a certificate error.
    const auto none = [&] {
        return fail(
            fmt::format("Vantrel can't read the public certificate authorities in {} "
                        "(from the ca-certificates package), so it makes no secure "
                        "connections",
                        folder.string()));
    };
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return none();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return none();
        if (it->path().extension() != ".crt" || !it->is_regular_file(ec)) continue;
        // Tested before adding, so exactly kMaxRootFiles files are accepted and one more fails the
        // whole bundle.
        if (files.size() == kMaxRootFiles) return none();
        files.push_back(it->path());
    }
    // A folder is listed in no fixed order; sorting makes the bundle the same each time.
    std::sort(files.begin(), files.end());
    std::string bundle;
    for (const fs::path& file : files) {
        const auto size = fs::file_size(file, ec);
        // One file that is too large or can't be read fails the whole bundle, so a partial set
        // isn't used in its place.
        if (ec || size > kMaxRootFileBytes) return none();
        std::ifstream in(file, std::ios::binary);
        std::string pem(static_cast<std::size_t>(size), '\0');
        // Also fails when the file has become shorter since its size was taken.
        if (!in || !in.read(pem.data(), static_cast<std::streamsize>(pem.size()))) return none();
        bundle += pem;
        // Without the line feed, the END line of one certificate would run into the BEGIN line of
        // the next.
        if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    }
    // Covers a folder without any .crt file as well as one where they are all empty.
    if (bundle.empty()) return none();
    return bundle;
}

const Result<std::string>& public_roots() {
    // Read on first use and kept for the life of the process, whether it succeeded or failed. The
    // initialisation is thread-safe, and the fixed address lets libcurl use the text without a
    // copy.
    static const Result<std::string> roots = read_root_bundle(kPublicRootsFolder);
    return roots;
}

Client::Client(ProxyChoice proxy, HttpTiming timing, std::shared_ptr<runtime::Clock> clock)
    : proxy_(std::move(proxy)),
      timing_(timing),
      clock_(clock ? std::move(clock) : runtime::shared_runtime().clock_ptr()),
      pool_(std::make_shared<Pool>()) {
    global_init();
}

namespace {

// What a handle points at while its request runs: the texts and lists its options name.
struct RequestTexts {
    std::string agent{kUserAgent};
    std::string range;
    // libcurl keeps only the pointer to this list, so it must live until the transfer is over; get
    // frees it.
    curl_slist* headers = nullptr;
    curl_blob roots{};
};

// Every option of one request on a reset handle; `texts` and `t` outlive the transfer.
void set_request_options(CURL* h, const Request& request, const HttpTiming& timing,
                         const std::pair<std::string, std::string>& proxy,
                         const Result<std::string>& roots, RequestTexts& texts, Transfer& t) {
    texts.headers = curl_slist_append(nullptr, "Accept: */*");
    // Both ends are included, as in HTTP: the pair 0 and 1023 asks for the first 1024 bytes.
    if (request.range)
        texts.range = fmt::format("{}-{}", request.range->first, request.range->second);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have a protocol list of their own, so that a server can't send the request on to
    // another kind of address.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_USERAGENT, texts.agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, texts.headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // The options are read as variadic arguments, so the type must be exactly long; hence the
    // casts.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.connect.count()));
    // The stall limit (on_progress) ends one that stops; a cap on the whole request only
    // where the request sets one.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.whole.count()));
    // Keeps libcurl from using signals for its timeouts, which would not be safe with transfers on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only the public authorities: no CA file or folder of the system, for the server and
    // for an https proxy alike. Without them no certificate verifies.
    if (roots) texts.roots = {const_cast<char*>(roots->data()), roots->size(), CURL_BLOB_NOCOPY};
    // A null path clears the default that libcurl was built with, which a reset would otherwise
    // leave in force.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    if (roots) {
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &texts.roots);
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &texts.roots);
    }
    // An empty proxy turns off libcurl's own reading of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.first.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.second.c_str());
    if (request.range) curl_easy_setopt(h, CURLOPT_RANGE, texts.range.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this line neither cancelling nor the stall limit
    // would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// The fault of a transfer that ended with `code`, not CURLE_OK.
Fault transfer_fault(CURLcode code, long status, curl_off_t declared, const Transfer& t,
                     const Request& request, const Result<std::string>& roots) {
    Fault fault{fault_text(code, t),    status,      t.too_large, t.cancelled, t.stalled,
                t.response.body.size(), std::nullopt};
    // libcurl gives -1 when the server declared no length, and `expected` then stays empty.
    if (declared >= 0) fault.expected = static_cast<std::uint64_t>(declared);
    // Without a cap on the whole request, a timeout can only come from the connect limit and isn't
    // marked as too slow.
    fault.too_slow = code == CURLE_OPERATION_TIMEDOUT && request.whole.count() > 0;
    // Without the public authorities the reason is known, and a sentence of its own.
    if (!roots && (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
                   code == CURLE_SSL_CONNECT_ERROR))
        fault.text = roots.message();
    return fault;
}

}  // namespace

runtime::Task<Outcome> Client::get(Request request) const {
    // The members are copied into the coroutine, so the request doesn't depend on the Client still
    // existing once it is suspended. The lambda may capture by reference, because these locals
    // stay until the blocking work is done.
    auto pool = pool_;
    auto proxy = proxy_for(proxy_, request.url);
    const HttpTiming timing = timing_;
    auto clock = clock_;
    Outcome out = co_await runtime::run_blocking([&]() -> Outcome {
        CURL* h = nullptr;
        {
            std::lock_guard lock(pool->mutex);
            // With no idle handle a new one is made instead of waiting, so the pool grows to the
            // largest number of requests that ran at once.
            if (!pool->idle.empty()) {
                h = pool->idle.back();
                pool->idle.pop_back();
            }
        }
        if (h == nullptr) h = curl_easy_init();
        if (h == nullptr) {
            Fault fault;
            fault.text = "Couldn't start the request (http client)";
            return fault;
        }
        const Result<std::string>& roots = public_roots();
        // Reset keeps the handle's live connections for the next request.
        curl_easy_reset(h);
        Transfer t;
        t.request = &request;
        t.stall = timing.stall;
        t.clock = clock.get();
        RequestTexts texts;
        set_request_options(h, request, timing, proxy, roots, texts, t);
        // Set after the options and the reading of the authorities, so that this preparation
        // doesn't count as silence from the server.
        t.last_byte = t.clock->now();
        // Stands for a request cancelled before it began: it skips the transfer but goes through
        // the same clean-up and ends as a fault.
        CURLcode code = CURLE_ABORTED_BY_CALLBACK;
        if (request.cancel && request.cancel->load())
            t.cancelled = true;
        else
            code = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t declared = -1;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        // Takes the list off the handle before it is freed, so the pooled handle isn't left
        // pointing at it.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(texts.headers);
        {
            std::lock_guard lock(pool->mutex);
            // Done before the result is judged, so a handle goes back to the pool after a failed
            // transfer too.
            pool->idle.push_back(h);
        }
        // Only a failed transfer is a fault. An answer such as 404 arrives as a normal response,
        // and its status is for the caller to check.
        if (code != CURLE_OK) return transfer_fault(code, status, declared, t, request, roots);
        t.response.status = status;
        return std::move(t.response);
    });
    co_return out;
}

Client http_client(HttpTiming timing) {
    return Client(choose_proxy([](const char* name) -> std::optional<std::string> {
                      const char* v = std::getenv(name);
                      if (v == nullptr) return std::nullopt;
                      // Copied at once, as the environment's text may change later. A variable set
                      // to nothing gives an empty string, unlike one that isn't set.
                      return std::string(v);
                  }),
                  timing);
}

}  // namespace vantrel::http
