// Choosing the proxy from the environment, the certificate authorities TLS trusts, and the
// reason phrases of error texts. Requests
// themselves run against loopback servers and a real proxy in tests/maps/map_download.mjs.
#include "http/http.h"
#include "http/tls_roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "vault/temp_folder.h"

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

// The bundle holds the regular ".crt" files of its folder in name order, each closed by a
// newline; other files, folders and FIFOs of that name are passed by.
TEST(Http, RootBundleOfTheCrtFilesOfAFolder) {
    vault::testing::TempFolder tmp;
    const auto& dir = tmp.path();
    std::ofstream(dir / "b.crt") << "B";
    std::ofstream(dir / "a.crt") << "A\n";
    std::ofstream(dir / "c.pem") << "C";
    std::filesystem::create_directory(dir / "d.crt");
    ASSERT_EQ(::mkfifo((dir / "e.crt").c_str(), 0600), 0);
    auto bundle = read_root_bundle(dir);
    ASSERT_TRUE(bundle) << bundle.message();
    EXPECT_EQ(*bundle, "A\nB\n");

    const std::string none = "Vantrel can't read the public certificate authorities in " +
                             (dir / "d.crt").string() +
                             " (from the ca-certificates package), so it makes no secure connections";
    EXPECT_EQ(read_root_bundle(dir / "d.crt").message(), none);
    std::filesystem::resize_file(dir / "b.crt", kMaxRootFileBytes + 1);
    EXPECT_FALSE(read_root_bundle(dir));
}

// What requests trust is Mozilla's list from the ca-certificates package, file for file, and
// not the system's bundle of every authority the machine trusts.
TEST(Http, RequestsTrustThePublicAuthoritiesOnly) {
    EXPECT_EQ(kPublicRootsFolder, "/usr/share/ca-certificates/mozilla");
    const auto& roots = public_roots();
    ASSERT_TRUE(roots) << roots.message();
    std::size_t certificates = 0;
    for (auto at = roots->find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = roots->find("-----BEGIN CERTIFICATE-----", at + 1))
        ++certificates;
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(kPublicRootsFolder))
        files += e.path().extension() == ".crt";
    EXPECT_GT(files, 100u);
    EXPECT_EQ(certificates, files);
}

}  // namespace
}  // namespace vantrel::http
