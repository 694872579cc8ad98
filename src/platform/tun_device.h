// A Linux TUN device: a network interface whose IPv4 packets this process reads and writes.
// Making one needs the right to administer the network (root, or CAP_NET_ADMIN).
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace vantrel::platform {

struct TunSettings {
    std::string address;  // dotted IPv4 address of this end
    int prefix = 16;      // the subnet's length in bits
    int mtu = 200;        // small enough that one packet fits one radio packet
};

class TunDevice {
  public:
    TunDevice() = default;
    TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    TunDevice(TunDevice&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
    TunDevice& operator=(TunDevice&& o) noexcept;
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    // Closing the descriptor removes the interface.
    ~TunDevice();

    int fd() const { return fd_; }
    // Gives the descriptor to the caller, who closes it.
    int release();
    const std::string& name() const { return name_; }

  private:
    int fd_ = -1;
    std::string name_;
};

// Makes a device "vantrel0" (or the next free number) with the address, its subnet and the MTU,
// and brings it up.
Result<TunDevice> open_tun_device(const TunSettings& settings);

}  // namespace vantrel::platform
