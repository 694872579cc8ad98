// SimRadio behind a fake peripheral: each ToRadio write goes to the radio as one frame, each
// FromRadio frame it answers becomes one value of the FromRadio characteristic, announced by a
// FromRadio-ready notification.
#pragma once

#include <deque>
#include <memory>

#include "ble/ble_link.h"
#include "link/framing.h"
#include "platform/fake/fake_ble_central.h"
#include "sim/sim_radio.h"

namespace vantrel::ble::testing {

struct SimPeripheral {
    sim::SimRadio& radio;
    platform::FakeBlePeripheral& peripheral;
    link::FramerState framer;
    std::deque<platform::BleBytes> waiting;

    void collect() {
        bool any = false;
        for (const auto& chunk : radio.take_output(sim::SimClock::now()))
            for (auto& item : link::stream_framer(framer, chunk))
                if (const auto* f = item.as_frame()) {
                    waiting.push_back(f->payload);
                    any = true;
                }
        if (any) peripheral.notify(kFromRadioReady, {0});
    }
};

inline std::shared_ptr<SimPeripheral> attach(sim::SimRadio& radio, platform::FakeBlePeripheral& p) {
    auto sp = std::make_shared<SimPeripheral>(SimPeripheral{radio, p, {}, {}});
    radio.connection_started();
    p.on_write = [sp](const platform::BleUuid& uuid, const platform::BleBytes& value) -> Status {
        if (uuid != kToRadio) return fail("That characteristic can't be written.");
        sp->radio.receive(link::encode_frame(value));
        sp->collect();
        return {};
    };
    p.on_read = [sp](const platform::BleUuid& uuid) -> Result<platform::BleBytes> {
        if (uuid != kFromRadio) return fail("That characteristic can't be read.");
        sp->collect();
        if (sp->waiting.empty()) return platform::BleBytes{};
        auto v = std::move(sp->waiting.front());
        sp->waiting.pop_front();
        return v;
    };
    return sp;
}

}  // namespace vantrel::ble::testing
