#include <gtest/gtest.h>

#include <cstdlib>

#include "ble_rig.h"
#include "platform/ble_central.h"

namespace vantrel::platform {
namespace {

// Without a system bus (as on build machines) the central fails with a plain sentence.
TEST(BluezCentral, FailsCleanlyWithoutASystemBus) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test/system_bus_socket", 1);
    auto central = make_bluez_central();
    ble::testing::Rig rig;  // only for its io_context
    auto h = runtime::spawn(rig.io.get_executor(), central->adapters());
    for (int i = 0; i < 1000 && !h.finished(); ++i) {
        rig.poll();
        std::this_thread::yield();  // the D-Bus thread answers; no clock is involved
    }
    ASSERT_TRUE(h.finished());
    auto r = *rig.take(h);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.message().starts_with(
        "Bluetooth isn't available on this computer: the system message bus can't be reached ("))
        << r.message();
}

}  // namespace
}  // namespace vantrel::platform
