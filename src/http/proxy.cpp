// Reading proxy addresses from the environment.
#include "http/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::http {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The text libcurl hands back is its own allocation, so it is copied and then freed with
// curl_free. With flags 0 no default port is filled in: a URL without a port gives nothing here,
// which read_proxy_url relies on.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

// An empty variable counts as unset, so HTTP_PROXY="" still lets http_proxy be read. When both
// hold text, the upper-case one wins.
std::optional<std::string> first_set(const EnvReader& env, const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        auto v = env(name);
        if (v && !v->empty()) return v;
    }
    return std::nullopt;
}

// A conventional variable's proxy: "" when absent, unreadable or of a scheme not usable.
std::string conventional(const std::optional<std::string>& value) {
    if (!value) return {};
    auto url = read_proxy_url(*value);
    return url && url->usable ? url->url : std::string();
}

}  // namespace

std::optional<ProxyUrl> read_proxy_url(std::string_view value) {
    if (value.empty() || !utf8::valid(value)) return std::nullopt;
    // A value without a scheme (127.0.0.1:3128, proxy.lan:8080) is an http proxy.
    std::string text(value);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    // CURLU_NON_SUPPORT_SCHEME lets an unknown scheme parse, so it comes back as a ProxyUrl with
    // usable false instead of nothing; choose_proxy treats the two differently.
    if (!u ||
        curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    const auto host = part(u.get(), CURLUPART_HOST);
    const auto scheme = part(u.get(), CURLUPART_SCHEME);
    if (!host || host->empty() || !scheme) return std::nullopt;
    const std::string s = ascii_lowercase(*scheme);
    const bool socks = s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h";
    const bool usable = socks || s == "http" || s == "https";
    if (!part(u.get(), CURLUPART_PORT)) {
        const char* port = socks ? "1080" : s == "http" ? "80" : s == "https" ? "443" : nullptr;
        if (port != nullptr) curl_url_set(u.get(), CURLUPART_PORT, port, 0);
    }
    auto url = part(u.get(), CURLUPART_URL);
    if (!url) return std::nullopt;
    return ProxyUrl{std::move(*url), usable};
}

ProxyChoice choose_proxy(const EnvReader& env) {
    ProxyChoice choice;
    // A readable VANTREL_PROXY settles the choice, even as "" for an unusable scheme. An empty or
    // unreadable one falls through to the conventional variables.
    if (auto own = env("VANTREL_PROXY")) {
        if (auto url = read_proxy_url(*own)) {
            choice.fixed = url->usable ? url->url : std::string();
            return choice;
        }
    }
    const auto all = first_set(env, "ALL_PROXY", "all_proxy");
    auto http = first_set(env, "HTTP_PROXY", "http_proxy");
    auto https = first_set(env, "HTTPS_PROXY", "https_proxy");
    // ALL_PROXY only stands in for an unset variable: an HTTP_PROXY that is set but unreadable
    // gives "", not the ALL_PROXY address.
    choice.http = conventional(http ? http : all);
    choice.https = conventional(https ? https : all);
    choice.no_proxy = first_set(env, "NO_PROXY", "no_proxy").value_or("");
    return choice;
}

std::pair<std::string, std::string> proxy_for(const ProxyChoice& choice, std::string_view url) {
    // A fixed proxy comes with an empty exemption list, so NO_PROXY has no effect on it.
    if (choice.fixed) return {*choice.fixed, ""};
    const bool https = ascii_istarts_with(url, "https:");
    return {https ? choice.https : choice.http, choice.no_proxy};
}

}  // namespace vantrel::http
