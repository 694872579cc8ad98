/*
 * Creates a TUN network interface, gives it an IPv4 address, netmask and MTU, and brings it up.
 * The /dev/net/tun descriptor carries the packets, while the addressing is done with ioctls on a
 * short-lived datagram socket that find the interface by its name. A TunDevice owns the descriptor
 * as soon as the interface exists, so a later failure closes it and the kernel removes the
 * interface. Failures pass through device_error, which words missing permission differently from
 * other errors.
 */
#include "platform/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::platform {

TunDevice& TunDevice::operator=(TunDevice&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        name_ = std::move(o.name_);
        o.fd_ = -1;
    }
    return *this;
}

TunDevice::~TunDevice() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor; the destructor then sees -1 and does nothing.
int TunDevice::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

Error device_error(const std::string& what, int err) {
    if (err == EPERM || err == EACCES)
        return fail(
            "The IP tunnel needs the right to make network devices: run the vantrel "
            "command as an administrator (or give Vantrel CAP_NET_ADMIN).",
            what + ": " + std::strerror(err));
    return fail("Couldn't set up the IP tunnel's network device (" + what + ": " +
                std::strerror(err) + ").");
}

Status set_address(int sock, ifreq& ifr, unsigned long request, in_addr_t address,
                   const char* what) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    std::memcpy(&ifr.ifr_addr, &in, sizeof in);
    if (::ioctl(sock, request, &ifr) != 0) return device_error(what, errno);
    return {};
}

}  // namespace

Result<TunDevice> open_tun_device(const TunSettings& settings) {
    in_addr address{};
    if (::inet_pton(AF_INET, settings.address.c_str(), &address) != 1)
        return fail(settings.address + " isn't an IPv4 address, so the tunnel can't use it.");
    if (settings.prefix < 1 || settings.prefix > 30)
        return fail("The tunnel's subnet must be 1 to 30 bits long.");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return device_error("/dev/net/tun", errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The kernel replaces %d with a free number and writes the resulting name back into `ifr`,
    // where the later ioctls need it.
    std::strncpy(ifr.ifr_name, "vantrel%d", IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int err = errno;
        ::close(fd);
        return device_error("TUNSETIFF", err);
    }
    TunDevice device(fd, ifr.ifr_name);
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return device_error("socket", errno);
    const auto done = [&]() -> Status {
        VANTREL_TRY(set_address(sock, ifr, SIOCSIFADDR, address.s_addr, "SIOCSIFADDR"));
        // For prefix 24 the shift gives 256, minus one is 255, and the inverse is 255.255.255.0.
        // The range check above keeps the shift between 2 and 31.
        const in_addr_t mask = htonl(~((1u << (32 - settings.prefix)) - 1));
        VANTREL_TRY(set_address(sock, ifr, SIOCSIFNETMASK, mask, "SIOCSIFNETMASK"));
        ifr.ifr_mtu = settings.mtu;
        if (::ioctl(sock, SIOCSIFMTU, &ifr) != 0) return device_error("SIOCSIFMTU", errno);
        // Addresses, MTU and flags share one union in ifreq, so the flags must be fetched afresh
        // before IFF_UP is added.
        if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return device_error("SIOCGIFFLAGS", errno);
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return device_error("SIOCSIFFLAGS", errno);
        return {};
    }();
    ::close(sock);
    VANTREL_TRY(done);
    return device;
}

}  // namespace vantrel::platform
