// The tunnel's device in a network namespace of its own (root only): what the computer sends
// into the subnet comes out of the device, and what is written into it reaches the computer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/tun_device.h"

namespace vantrel::platform {
namespace {

std::uint16_t ip_checksum(const std::uint8_t* header, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; i += 2) sum += (header[i] << 8) | header[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Each step's failure is its own exit status.
int run_in_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    auto device = open_tun_device({"10.115.202.254", 16, 200});
    if (!device) return 11;
    if (device->name().rfind("vantrel", 0) != 0) return 12;
    // Out through the device: a datagram to another node's address.
    const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.115.0.42", &to.sin_addr);
    if (::sendto(out, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 2) return 13;
    std::array<std::uint8_t, 2048> packet{};
    pollfd p{device->fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return 14;
    const ssize_t n = ::read(device->fd(), packet.data(), packet.size());
    if (n != 20 + 8 + 2) return 15;
    const std::uint8_t want_to[] = {10, 115, 0, 42};
    if ((packet[0] >> 4) != 4 || std::memcmp(&packet[16], want_to, 4) != 0) return 16;
    // In through the device: a datagram from that node to this end's port.
    const int in = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_port = htons(4242);
    ::inet_pton(AF_INET, "10.115.202.254", &here.sin_addr);
    if (::bind(in, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) return 17;
    std::uint8_t reply[30] = {0x45, 0,  0,   30,  0,   1, 0, 0,    64,   17, 0,  0, 10, 115, 0,
                              42,   10, 115, 202, 254, 0, 9, 0x10, 0x92, 0,  10, 0, 0,  'o', 'k'};
    const std::uint16_t sum = ip_checksum(reply, 20);
    reply[10] = static_cast<std::uint8_t>(sum >> 8);
    reply[11] = static_cast<std::uint8_t>(sum);
    if (::write(device->fd(), reply, sizeof reply) != sizeof reply) return 18;
    pollfd q{in, POLLIN, 0};
    if (::poll(&q, 1, 10000) != 1) return 19;
    char got[8] = {};
    if (::recv(in, got, sizeof got, 0) != 2 || std::memcmp(got, "ok", 2) != 0) return 20;
    return 0;
}

TEST(TunDevice, CarriesPacketsBothWaysInItsOwnNamespace) {
    if (::geteuid() != 0) {
        const auto device = open_tun_device({"10.115.202.254", 16, 200});
        ASSERT_FALSE(device.ok());
        EXPECT_NE(device.message().find("as an administrator"), std::string::npos)
            << device.message();
        GTEST_SKIP() << "making a network device needs root";
    }
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(run_in_namespace());
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TunDevice, RefusesAnAddressThatIsNone) {
    const auto device = open_tun_device({"10.115.300.1", 16, 200});
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.message(), "10.115.300.1 isn't an IPv4 address, so the tunnel can't use it.");
}

}  // namespace
}  // namespace vantrel::platform
