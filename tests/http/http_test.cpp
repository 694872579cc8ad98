// Choosing the proxy from the environment, and the reason phrases of error texts. Requests
// themselves run against loopback servers and a real proxy in tests/maps/map_download.mjs.
#include "http/http.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel::http {
namespace {

ProxyChoice choose(const std::map<std::string, std::string>& vars) {
    return choose_proxy([&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

TEST(Http, ProxyFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::string url;
        std::string proxy;  // "" for direct
        std::string no_proxy = "";
    };
    const std::vector<Case> cases = {
        {{}, "https://a.example/x", ""},
        {{{"VANTREL_PROXY", "127.0.0.1:3128"}}, "https://a.example/x", "http://127.0.0.1:3128/"},
        {{{"VANTREL_PROXY", "proxy.lan:8080"}}, "http://a.example/x", "http://proxy.lan:8080/"},
        {{{"VANTREL_PROXY", "socks5h://10.0.0.1"}}, "http://a.example/", "socks5h://10.0.0.1:1080/"},
        {{{"VANTREL_PROXY", "http://user:p%40ss@10.0.0.1"}}, "http://a.example/",
         "http://user:p%40ss@10.0.0.1:80/"},
        {{{"VANTREL_PROXY", "https://10.0.0.1"}}, "http://a.example/", "https://10.0.0.1:443/"},
        // Accepted but unusable: direct, and the conventional variables are not consulted.
        {{{"VANTREL_PROXY", "ftp://10.0.0.1:21"}, {"HTTP_PROXY", "http://10.0.0.2:3128"}},
         "http://a.example/", ""},
        // Unreadable or empty: ignored, and the conventional variables apply.
        {{{"VANTREL_PROXY", ""}, {"HTTP_PROXY", "10.0.0.2:3128"}}, "http://a.example/",
         "http://10.0.0.2:3128/"},
        {{{"VANTREL_PROXY", "http://10.0.0.1:99999"}, {"HTTP_PROXY", "10.0.0.2:3128"}},
         "http://a.example/", "http://10.0.0.2:3128/"},
        {{{"VANTREL_PROXY", "\xff"}, {"HTTP_PROXY", "10.0.0.2:3128"}}, "http://a.example/",
         "http://10.0.0.2:3128/"},
        // NO_PROXY does not apply to VANTREL_PROXY.
        {{{"VANTREL_PROXY", "10.0.0.1:3128"}, {"NO_PROXY", "a.example"}}, "http://a.example/",
         "http://10.0.0.1:3128/"},
        // Upper case first; each destination scheme its own; ALL_PROXY where one is absent.
        {{{"HTTP_PROXY", "10.0.0.2:1"}, {"http_proxy", "10.0.0.3:1"}}, "http://a.example/",
         "http://10.0.0.2:1/"},
        {{{"http_proxy", "10.0.0.3:1"}}, "http://a.example/", "http://10.0.0.3:1/"},
        {{{"HTTP_PROXY", "10.0.0.2:1"}}, "https://a.example/", ""},
        {{{"HTTPS_PROXY", "10.0.0.4:1"}, {"all_proxy", "socks5://10.0.0.5"}}, "http://a.example/",
         "socks5://10.0.0.5:1080/"},
        {{{"HTTPS_PROXY", "10.0.0.4:1"}, {"no_proxy", "example,10.0.0.0/8"}},
         "https://a.example/", "http://10.0.0.4:1/", "example,10.0.0.0/8"},
    };
    for (const auto& c : cases) {
        const auto [proxy, no_proxy] = proxy_for(choose(c.vars), c.url);
        const auto first = c.vars.empty() ? std::string() : c.vars.begin()->second;
        EXPECT_EQ(proxy, c.proxy) << first << " for " << c.url;
        EXPECT_EQ(no_proxy, c.no_proxy) << first;
    }
}

TEST(Http, StatusTextsCarryTheStandardReasonPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(206), "206 Partial Content");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace vantrel::http
