// `vantrel-dev http`: the shared HTTP client by hand, with the proxy the environment gives.
//     http get URL [FIRST-LAST]   status, headers and body length of one GET (with a byte range);
//                                 "error: TEXT" when the request fails
#include <cstdio>
#include <string>

#include "dev_command.h"
#include "http/http.h"
#include "runtime/runtime.h"
#include "util/int_text.h"

namespace vantrel::dev {
namespace {

int http_usage() {
    std::fprintf(stderr, "usage: vantrel-dev http get URL [FIRST-LAST]\n");
    return 2;
}

int run_http(std::span<const std::string> args) {
    if (args.size() < 2 || args.size() > 3 || args[0] != "get") return http_usage();
    http::Request request;
    request.url = args[1];
    if (args.size() == 3) {
        const auto dash = args[2].find('-');
        if (dash == std::string::npos) return http_usage();
        auto first = parse_u64(args[2].substr(0, dash));
        auto last = parse_u64(args[2].substr(dash + 1));
        if (!first || !last) return http_usage();
        request.range = {*first, *last};
    }
    const http::Client client = http::http_client();
    auto outcome = runtime::block_on(client.get(std::move(request)));
    if (auto* fault = std::get_if<http::Fault>(&outcome)) {
        std::printf("error: %s\n", fault->text.c_str());
        return 1;
    }
    const auto& r = std::get<http::Response>(outcome);
    std::printf("status %s\n", http::status_text(r.status).c_str());
    for (const auto& [name, value] : r.headers)
        std::printf("%s: %s\n", name.c_str(), value.c_str());
    std::printf("%zu bytes\n", r.body.size());
    return 0;
}

}  // namespace

VANTREL_DEV_COMMAND("http",
                    "get URL [FIRST-LAST]\n"
                    "fetches URL (the bytes FIRST to LAST) through the program's HTTP client and "
                    "its\nproxy rules",
                    run_http);

}  // namespace vantrel::dev
