// Waiting for the radio to return: which adapter is taken for the radio, and the passes of
// search, pause and probe until the version comes or the limit passes.
#include <gtest/gtest.h>

#include "firmware/flash_rig.h"
#include "firmware/radio_return.h"

namespace vantrel::firmware {
namespace {

using namespace testing;
using platform::PortError;

// Vendor and product id are the same for every adapter made here, so a match can rest only on the
// serial number or the socket. Without `ports` the position stays unset.
platform::UsbDetails usb_with(std::optional<std::string> serial,
                              std::optional<std::vector<std::uint8_t>> ports) {
    platform::UsbDetails u;
    u.vid = 0x10C4;
    u.pid = 0xEA60;
    u.serial = std::move(serial);
    if (ports) u.position = platform::UsbPosition{"1", *ports};
    return u;
}

discovery::PortEntry listed_adapter(std::string port, std::optional<platform::UsbDetails> u,
                                    bool bootloader = false) {
    discovery::BoardGuess g;
    g.bootloader = bootloader;
    // Braced initialisers run left to right, so the key is built from `port` before the next one
    // moves it away.
    return discovery::PortEntry{"k@" + port, std::move(port), std::move(u), g};
}

using FindUsbPort = FlashRig;

TEST_F(FindUsbPort, SerialNumberThenSocketThenPortName) {
    struct Case {
        const char* what;
        std::vector<discovery::PortEntry> listed;
        std::optional<platform::UsbDetails> old_usb;
        std::optional<std::string> want;
    };
    const auto old_port = "/dev/ttyUSB0";
    // In the first case the old name and socket are no help: /dev/ttyUSB0 now belongs to B2 and A1
    // has gone from socket 3 to 4, yet its serial number finds it on /dev/ttyUSB5. In the second
    // an empty old serial number counts as none, and socket 3 leads to /dev/ttyUSB7. The last
    // matches by serial number and socket and still gives nothing.
    const std::vector<Case> cases = {
        {"the serial number, under a new name",
         {listed_adapter("/dev/ttyUSB0", usb_with("B2", {{2}})),
          listed_adapter("/dev/ttyUSB5", usb_with("A1", {{4}}))},
         usb_with("A1", {{3}}),
         "/dev/ttyUSB5"},
        {"no serial number: the same socket",
         {listed_adapter("/dev/ttyUSB0", usb_with(std::nullopt, {{2}})),
          listed_adapter("/dev/ttyUSB7", usb_with(std::nullopt, {{3}}))},
         usb_with("", {{3}}),
         "/dev/ttyUSB7"},
        {"no USB details: the port name only",
         {listed_adapter("/dev/ttyUSB5", usb_with("A1", {{3}})),
          listed_adapter("/dev/ttyUSB0", std::nullopt)},
         std::nullopt,
         "/dev/ttyUSB0"},
        {"a board in its bootloader is passed over",
         {listed_adapter("/dev/ttyACM0", usb_with("A1", {{3}}), true)},
         usb_with("A1", {{3}}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        adapters = c.listed;
        auto r = finish(start(find_usb_port(env, 2s, old_port, c.old_usb, not_in_bootloader)));
        // Compared before the port is read, so a wrong hit or miss is reported without reading an
        // empty optional.
        EXPECT_EQ(r.has_value(), c.want.has_value()) << c.what;
        if (r && c.want) {
            EXPECT_EQ(r->port, *c.want) << c.what;
        }
    }
}

using WaitForRadioReturn = FlashRig;

// A radio that answers without a version first gets another pass; the version comes 2 s after
// the port was found in that pass.
TEST_F(WaitForRadioReturn, PassesUntilTheRadioTellsItsVersion) {
    adapters = {listed_adapter("/dev/ttyUSB0", std::nullopt)};
    int answered = 0;
    probe_answer = [&](const discovery::ProbeRequest& r) -> discovery::ProbeOutcome {
        EXPECT_EQ(r.timeout, 8s);
        EXPECT_FALSE(r.admin);
        if (answered++ == 0) return radio_picture("");
        return radio_picture("2.7.15");
    };
    const auto t0 = clock->now();
    auto r = finish(start(wait_for_radio_return(env, 40s, "/dev/ttyUSB0", std::nullopt)));
    EXPECT_EQ(r, "2.7.15");
    ASSERT_EQ(probes.size(), 2u);
    // The port is listed at once, so the first probe comes after the 2 s pause; the empty version
    // starts a new pass, whose own pause puts the second probe at 4 s.
    EXPECT_EQ(probes[0].second - t0, 2s);
    EXPECT_EQ(probes[1].second - t0, 4s);
    EXPECT_EQ(steps(), std::vector<std::string>{"verify: Waiting for the radio to start up"});
}

TEST_F(WaitForRadioReturn, NothingBeforeTheLimitIsNoError) {
    for (const auto limit : {runtime::Duration(0s), runtime::Duration(10s)}) {
        // Both rounds share one rig, so the first round's two events would otherwise be counted in
        // the second.
        events.clear();
        adapters.clear();
        auto r = finish(start(wait_for_radio_return(env, limit, "/dev/ttyUSB0", std::nullopt)));
        EXPECT_FALSE(r);
        EXPECT_EQ(steps(),
                  (std::vector<std::string>{
                      "verify: Waiting for the radio to start up",
                      "verify: The radio hasn't answered yet; it may still be starting up.",
                  }));
        // No adapter was listed, so there was no port to probe.
        EXPECT_TRUE(probes.empty());
    }
}

}  // namespace
}  // namespace vantrel::firmware
