// The proxy rules of the HTTP client: which proxy a request goes through, read from
// VANTREL_PROXY or the conventional variables (http_proxy, https_proxy, no_proxy).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::http {

// Which proxy requests use, read from the environment when a client is built.
struct ProxyChoice {
    // VANTREL_PROXY was usable: every request goes through `fixed` ("" when its scheme is one no
    // request can be sent through: then every request goes direct).
    std::optional<std::string> fixed;
    // Otherwise the conventional variables ("" for none).
    std::string http, https, no_proxy;
};

using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// A proxy address as a full URL with its port: nothing when it can't be read as one; `usable`
// tells whether its scheme is one requests can go through.
struct ProxyUrl {
    std::string url;
    bool usable = false;
};
std::optional<ProxyUrl> read_proxy_url(std::string_view value);
ProxyChoice choose_proxy(const EnvReader& env);
// The proxy for one destination ("" for direct) and the hosts that go direct anyway.
std::pair<std::string, std::string> proxy_for(const ProxyChoice& choice, std::string_view url);

}  // namespace vantrel::http
