// firmsim: a firmware server on loopback for running the catalogue and downloads by hand.
//     firmsim FOLDER     serves the files below FOLDER (for example api/github/firmware/list,
//                        fw/2.7.0/firmware-tbeam-2.7.0.mt.json) until interrupted
// Point the dev tool at it: vantrel-dev firmware releases --api http://127.0.0.1:PORT/api
#include <csignal>
#include <cstdio>

#include "sim/http_sim.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: firmsim FOLDER\n");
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
