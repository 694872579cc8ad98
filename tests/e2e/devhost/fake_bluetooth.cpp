/*
 * Swaps the central of the shared Bluetooth environment for a fake one, whose single adapter
 * already knows one peripheral, so whatever scans through that environment finds it.
 */
#include "fake_bluetooth.h"

#include <memory>

#include "ble/ble_link.h"
#include "platform/fake/fake_ble_central.h"

namespace vantrel::devhost {

void use_fake_bluetooth() {
    namespace p = vantrel::platform;
    ble::BleEnv& env = ble::shared_ble_env();
    // The fakes run on the environment's own clock, which must already be set, since it is
    // dereferenced here.
    auto radio = std::make_shared<p::FakeBlePeripheral>(*p::BleAddress::parse("0A:1B:2C:3D:4E:5F"),
                                                        *env.clock);
    radio->props =
        p::BlePeripheralProperties{"Meshtastic_4e5f", std::nullopt, -61, {ble::kMeshtasticService}};
    radio->connect_error = "The dev host's Bluetooth radio is made up, so it can't be connected";
    auto adapter = std::make_shared<p::FakeBleAdapter>(*env.clock);
    adapter->add_known(radio);
    auto central = std::make_shared<p::FakeBleCentral>(*env.clock);
    central->adapter_list.push_back(adapter);
    env.central = central;
}

}  // namespace vantrel::devhost
