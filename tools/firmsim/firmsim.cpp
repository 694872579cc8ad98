// firmsim: a firmware server on loopback for running the catalogue and downloads by hand.
//     firmsim FOLDER     serves the files below FOLDER (for example api/github/firmware/list,
//                        fw/2.7.0/firmware-tbeam-2.7.0.mt.json) until interrupted
// Point the dev tool at it: vantrel-dev firmware releases --api http://127.0.0.1:PORT/api
#include <csignal>
#include <cstdio>
#include <string_view>

#include "sim/http_sim.h"

namespace {

constexpr const char* kUsage =
    "usage: firmsim FOLDER\n"
    "Serves the files below FOLDER on a loopback address, laid out as the firmware catalogue\n"
    "service and the release server serve them (api/github/firmware/list,\n"
    "fw/2.7.0/firmware-tbeam-2.7.0.mt.json and the images that manifest names), and prints\n"
    "its address, such as http://127.0.0.1:40123, until interrupted; a file FOLDER lacks is\n"
    "answered \"404 Not Found\". Point vantrel-dev at it with `firmware releases --api\n"
    "ADDRESS/api` or `firmware prepare --server ADDRESS/fw`.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    vantrel::sim::HttpSim server;
    server.serve_folder(argv[1]);
    std::printf("firmsim serving %s at %s\n", argv[1], server.base().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
