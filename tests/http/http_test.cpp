// Choosing the proxy from the environment, the certificate authorities TLS trusts, the reason
// phrases of error texts, and the stall limit and cancel against a loopback server. Other
// requests run against loopback servers and a real proxy in tests/maps/map_download.mjs.
#include "http/http.h"
#include "http/proxy.h"
#include "http/tls_roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "runtime/runtime.h"
#include "sim/http_sim.h"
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
        {{{"VANTREL_PROXY", "socks5h://10.0.0.1"}},
         "http://a.example/",
         "socks5h://10.0.0.1:1080/"},
        {{{"VANTREL_PROXY", "http://user:p%40ss@10.0.0.1"}},
         "http://a.example/",
         "http://user:p%40ss@10.0.0.1:80/"},
        {{{"VANTREL_PROXY", "https://10.0.0.1"}}, "http://a.example/", "https://10.0.0.1:443/"},
        // Accepted but unusable: direct, and the conventional variables are not consulted.
        {{{"VANTREL_PROXY", "ftp://10.0.0.1:21"}, {"HTTP_PROXY", "http://10.0.0.2:3128"}},
         "http://a.example/",
         ""},
        // Unreadable or empty: ignored, and the conventional variables apply.
        {{{"VANTREL_PROXY", ""}, {"HTTP_PROXY", "10.0.0.2:3128"}},
         "http://a.example/",
         "http://10.0.0.2:3128/"},
        {{{"VANTREL_PROXY", "http://10.0.0.1:99999"}, {"HTTP_PROXY", "10.0.0.2:3128"}},
         "http://a.example/",
         "http://10.0.0.2:3128/"},
        {{{"VANTREL_PROXY", "\xff"}, {"HTTP_PROXY", "10.0.0.2:3128"}},
         "http://a.example/",
         "http://10.0.0.2:3128/"},
        // NO_PROXY does not apply to VANTREL_PROXY.
        {{{"VANTREL_PROXY", "10.0.0.1:3128"}, {"NO_PROXY", "a.example"}},
         "http://a.example/",
         "http://10.0.0.1:3128/"},
        // Upper case first; each destination scheme its own; ALL_PROXY where one is absent.
        {{{"HTTP_PROXY", "10.0.0.2:1"}, {"http_proxy", "10.0.0.3:1"}},
         "http://a.example/",
         "http://10.0.0.2:1/"},
        {{{"http_proxy", "10.0.0.3:1"}}, "http://a.example/", "http://10.0.0.3:1/"},
        {{{"HTTP_PROXY", "10.0.0.2:1"}}, "https://a.example/", ""},
        {{{"HTTPS_PROXY", "10.0.0.4:1"}, {"all_proxy", "socks5://10.0.0.5"}},
         "http://a.example/",
         "socks5://10.0.0.5:1080/"},
        {{{"HTTPS_PROXY", "10.0.0.4:1"}, {"no_proxy", "example,10.0.0.0/8"}},
         "https://a.example/",
         "http://10.0.0.4:1/",
         "example,10.0.0.0/8"},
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

    const std::string none =
        "Vantrel can't read the public certificate authorities in " + (dir / "d.crt").string() +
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

Outcome fetch(const Client& client, std::string url,
              std::shared_ptr<const std::atomic<bool>> cancel = nullptr) {
    Request request;
    request.url = std::move(url);
    request.cancel = std::move(cancel);
    return runtime::block_on(client.get(std::move(request)));
}

// A server that goes quiet ends the request once nothing has come for the stall limit, as a
// stall that tells how far the body had come; one that never answers is a stall too.
TEST(Http, AQuietServerIsAStall) {
    sim::HttpSim server;
    const std::string body(5000, 'b');
    sim::HttpRoute half{200, body};
    half.stall_after = 2000;
    server.set("/half", half);
    sim::HttpRoute silent;
    silent.silent = true;
    server.set("/silent", silent);
    const Client client(ProxyChoice{}, HttpTiming{.connect = std::chrono::milliseconds(2000),
                                                  .stall = std::chrono::milliseconds(300)});

    auto got = fetch(client, server.base() + "/half");
    auto* fault = std::get_if<Fault>(&got);
    ASSERT_NE(fault, nullptr);
    EXPECT_TRUE(fault->stalled) << fault->text;
    EXPECT_EQ(fault->received, 2000u);
    EXPECT_EQ(fault->expected, std::optional<std::uint64_t>(5000));
    EXPECT_EQ(fault->status, 200);

    got = fetch(client, server.base() + "/silent");
    fault = std::get_if<Fault>(&got);
    ASSERT_NE(fault, nullptr);
    EXPECT_TRUE(fault->stalled) << fault->text;
    EXPECT_EQ(fault->received, 0u);
    EXPECT_EQ(fault->expected, std::nullopt);
    EXPECT_EQ(fault->status, 0);
}

// The stall limit is measured on the client's clock: moving a test clock past it ends a request
// that waits on a silent server, with no real wait.
TEST(Http, TheStallLimitRunsOnTheClientsClock) {
    sim::HttpSim server;
    sim::HttpRoute silent;
    silent.silent = true;
    server.set("/silent", silent);
    auto clock = std::make_shared<runtime::ManualClock>();
    const Client client(ProxyChoice{},
                        HttpTiming{.connect = std::chrono::milliseconds(2000),
                                   .stall = std::chrono::milliseconds(120'000)},
                        clock);
    std::jthread mover([&] {
        while (server.hits("/silent") == 0) std::this_thread::yield();
        clock->advance(std::chrono::seconds(121));
    });
    auto got = fetch(client, server.base() + "/silent");
    auto* fault = std::get_if<Fault>(&got);
    ASSERT_NE(fault, nullptr);
    EXPECT_TRUE(fault->stalled) << fault->text;
    EXPECT_EQ(fault->text, "The server sent nothing for 120 seconds");
}

// A body that keeps coming is read to its end, however long it takes in all.
TEST(Http, ABodyThatKeepsComingIsReadWhole) {
    sim::HttpSim server;
    sim::HttpRoute slow{200, std::string(4000, 's')};
    slow.trickle = std::chrono::milliseconds(50);
    slow.trickle_bytes = 100;  // 40 pieces over two seconds: four stall limits
    server.set("/slow", slow);
    const Client client(ProxyChoice{}, HttpTiming{.connect = std::chrono::milliseconds(2000),
                                                  .stall = std::chrono::milliseconds(500)});
    auto got = fetch(client, server.base() + "/slow");
    auto* response = std::get_if<Response>(&got);
    ASSERT_NE(response, nullptr) << std::get<Fault>(got).text;
    EXPECT_EQ(response->body, std::string(4000, 's'));
}

// ... unless the request caps the whole of it: a server that trickles too slowly to stall is
// cut off there, part way.
TEST(Http, ACapOnTheWholeRequestCutsOffATrickle) {
    sim::HttpSim server;
    sim::HttpRoute slow{200, std::string(4000, 's')};
    slow.trickle = std::chrono::milliseconds(50);
    slow.trickle_bytes = 100;
    server.set("/slow", slow);
    const Client client(ProxyChoice{}, HttpTiming{.connect = std::chrono::milliseconds(2000),
                                                  .stall = std::chrono::milliseconds(500)});
    Request request;
    request.url = server.base() + "/slow";
    request.whole = std::chrono::milliseconds(400);
    auto got = runtime::block_on(client.get(std::move(request)));
    auto* fault = std::get_if<Fault>(&got);
    ASSERT_NE(fault, nullptr);
    EXPECT_TRUE(fault->too_slow) << fault->text;
    EXPECT_FALSE(fault->stalled);
    EXPECT_LT(fault->received, 4000u);
    EXPECT_EQ(fault->status, 200);
}

// A request waiting on a server that says nothing ends when it is cancelled.
TEST(Http, CancelEndsARequestThatWaits) {
    sim::HttpSim server;
    sim::HttpRoute silent;
    silent.silent = true;
    server.set("/silent", silent);
    const Client client(ProxyChoice{}, HttpTiming{.connect = std::chrono::milliseconds(2000),
                                                  .stall = std::chrono::milliseconds(120'000)});
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::jthread canceller([&] {
        while (server.hits("/silent") == 0) std::this_thread::yield();
        cancel->store(true);
    });
    auto got = fetch(client, server.base() + "/silent", cancel);
    auto* fault = std::get_if<Fault>(&got);
    ASSERT_NE(fault, nullptr);
    EXPECT_TRUE(fault->cancelled);
    EXPECT_FALSE(fault->stalled);
    EXPECT_EQ(fault->text, "Cancelled");
}

}  // namespace
}  // namespace vantrel::http
