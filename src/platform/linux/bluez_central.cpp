#include "platform/ble_central.h"

namespace vantrel::platform {

namespace {
class UnavailableCentral final : public BleCentral {
  public:
    runtime::Task<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override {
        co_return fail("Bluetooth isn't supported by this build.");
    }
};
}  // namespace

std::shared_ptr<BleCentral> make_bluez_central() {
    return std::make_shared<UnavailableCentral>();
}

}  // namespace vantrel::platform
