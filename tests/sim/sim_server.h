// Front ends of the simulated radio: a TCP server on 127.0.0.1 and a pty for the serial link.
// Each runs one thread that carries bytes between its transport and the SimRadio.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "sim/loopback.h"
#include "sim/pty.h"
#include "sim/sim_radio.h"
#include "util/result.h"

namespace vantrel::sim {

class SimTcpServer {
  public:
    // Listens on 127.0.0.1:`port` (0: a free port) and serves one connection at a time.
    static Result<std::unique_ptr<SimTcpServer>> start(SimRadio& radio, std::uint16_t port = 0);
    ~SimTcpServer();
    std::uint16_t port() const { return listener_.port(); }
    std::size_t connections() const { return connections_.load(); }
    // Ends the current connection (the program sees the radio close it).
    void drop_connection() { drop_.store(true); }

  private:
    SimTcpServer(SimRadio& radio, LoopbackListener listener)
        : radio_(radio), listener_(std::move(listener)) {}
    void run();

    SimRadio& radio_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

class SimPtyRadio {
  public:
    static Result<std::unique_ptr<SimPtyRadio>> start(SimRadio& radio);
    ~SimPtyRadio();
    // The serial port name the program opens.
    const std::string& port_path() const { return pty_.slave_path(); }

  private:
    SimPtyRadio(SimRadio& radio, PtyPair pty, int slave)
        : radio_(radio), pty_(std::move(pty)), slave_(slave) {}
    void run();

    SimRadio& radio_;
    PtyPair pty_;
    int slave_;  // held open so that the master never sees a hang-up between program opens
    std::atomic<bool> stop_{false};
    std::atomic<bool> pump_ended_{false};
    std::thread thread_;
};

}  // namespace vantrel::sim
