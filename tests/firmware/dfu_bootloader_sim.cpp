/*
 * Plays the device end of a legacy DFU transfer by reacting to writes on two characteristics. A
 * run passes through idle, size, ready, init_begun, init_ended, receiving, received and validated;
 * control-point op codes cause some of these steps and packet writes the others, so the same
 * packet write means a size, init data or image data depending on the state. Answers and receipts
 * go out as control-point notifications, while protocol breaches are collected in the fault list
 * for a test to inspect.
 */
#include "firmware/dfu_bootloader_sim.h"

#include <fmt/format.h>

#include "firmware/legacy_dfu.h"

namespace vantrel::firmware::testing {

DfuBootloaderSim::DfuBootloaderSim(platform::FakeBlePeripheral& p) : p_(p) {
    p.gatt = {{kDfuControlPoint, platform::kBleWrite | platform::kBleNotify},
              {kDfuPacket, platform::kBleWriteWithoutResponse}};
    platform::BlePeripheralProperties props;
    props.local_name = "DfuTarg";
    props.services = {kDfuService};
    p.props = props;
    // Both handlers capture this, so the simulator must outlive every write to the peripheral and
    // stay at the same address.
    p.on_write = [this](const platform::BleUuid& c, const BleBytes& v) -> Status {
        if (c == kDfuControlPoint) return control(v);
        fault("a write with response to the packet characteristic");
        return fail("Write not permitted");
    };
    p.on_write_without_response = [this](const platform::BleUuid& c, const BleBytes& v) -> Status {
        if (c == kDfuPacket) return packet(v);
        fault("a write without response to the control point");
        return Status{};
    };
}

void DfuBootloaderSim::fault(std::string what) {
    faults.push_back(std::move(what));
}

void DfuBootloaderSim::answer(std::uint8_t op) {
    // Silence wins if an op code is also set to hang up. Callers change state_ before answering,
    // so a withheld or scripted answer still leaves the simulator in the next state.
    if (silent_on.contains(op)) return;
    if (hang_up_on == op) {
        p_.end_notifications();
        return;
    }
    auto it = answers.find(op);
    p_.notify(kDfuControlPoint, it != answers.end() ? it->second : BleBytes{0x10, op, 0x01});
}

void DfuBootloaderSim::receipt() {
    // Unsigned, so receipt_short_by must not exceed the bytes received. With 200 received and 20
    // lost it reports 180, sent low byte first as 11 B4 00 00 00.
    const auto n = static_cast<std::uint32_t>(image.size()) - receipt_short_by;
    receipts_sent.push_back(n);
    p_.notify(kDfuControlPoint,
              {0x11, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
}

Status DfuBootloaderSim::control(const BleBytes& v) {
    requests.push_back(v);
    if (v.empty()) {
        fault("an empty request");
        return Status{};
    }
    const std::uint8_t op = v[0];
    // The write itself succeeds and state_ stays put; the refusal travels as a notification that
    // bypasses the answer scripts.
    auto wrong_state = [&] {
        fault(fmt::format("op code {} out of order", op));
        p_.notify(kDfuControlPoint, {0x10, op, 0x02});
        return Status{};
    };
    switch (op) {
        case 0x01:
            if (state_ != State::idle) return wrong_state();
            if (v != BleBytes{0x01, 0x04})
                fault("Start DFU for an image that is not the application");
            // No answer yet: op code 1 is answered once the size packet has arrived.
            state_ = State::size;
            return Status{};
        case 0x02:
            if (v.size() != 2) fault("an init request of the wrong length");
            if (v.size() >= 2 && v[1] == 0x00 && state_ == State::ready) {
                state_ = State::init_begun;
                return Status{};
            }
            if (v.size() >= 2 && v[1] == 0x01 && state_ == State::init_begun) {
                if (init_packet.empty()) fault("no init packet before its end");
                state_ = State::init_ended;
                answer(0x02);
                return Status{};
            }
            return wrong_state();
        case 0x08:
            if (state_ != State::init_ended || v.size() != 3) return wrong_state();
            // Low byte first: 08 0A 00 sets an interval of 10 packets. Zero turns receipts off.
            interval_ = static_cast<std::uint16_t>(v[1] | v[2] << 8);
            return Status{};
        case 0x03:
            if (state_ != State::init_ended) return wrong_state();
            state_ = State::receiving;
            return Status{};
        case 0x04:
            if (state_ != State::received) return wrong_state();
            state_ = State::validated;
            answer(0x04);
            return Status{};
        case 0x05:
            if (state_ != State::validated) return wrong_state();
            activated = true;
            p_.end_notifications();  // the bootloader restarts
            return Status{};
        default:
            fault(fmt::format("unknown op code {}", op));
            p_.notify(kDfuControlPoint, {0x10, op, 0x03});
            return Status{};
    }
}

Status DfuBootloaderSim::packet(const BleBytes& v) {
    // At the default ATT MTU nothing longer reaches the bootloader.
    if (v.size() > 20) {
        fault("a packet write over 20 bytes");
        return fail("The write is longer than the connection carries");
    }
    switch (state_) {
        case State::size: {
            if (v.size() != 12) {
                fault("an image-size packet that is not 12 bytes");
                return Status{};
            }
            auto le = [&](std::size_t at) {
                // The top byte is widened before its shift because a promoted int could overflow
                // into the sign bit. Bytes A0 0F 00 00 give 4000.
                return static_cast<std::uint32_t>(v[at] | v[at + 1] << 8 | v[at + 2] << 16 |
                                                  static_cast<std::uint32_t>(v[at + 3]) << 24);
            };
            if (le(0) != 0 || le(4) != 0) fault("a SoftDevice or bootloader size");
            announced_size = le(8);
            state_ = State::ready;
            answer(0x01);  // after erasing
            return Status{};
        }
        case State::init_begun:
            // Appended, so the init packet may span several writes until request 02 01 closes it.
            init_packet.insert(init_packet.end(), v.begin(), v.end());
            return Status{};
        case State::receiving: {
            image.insert(image.end(), v.begin(), v.end());
            ++packets;
            const bool complete = announced_size && image.size() >= *announced_size;
            if (complete) state_ = State::received;
            // With an interval of 10, a 25-packet image gets receipts after packets 10 and 20
            // only. last_receipt matters just when the final packet lands on a multiple, such as
            // packet 20 of 20.
            const bool due = receipts && interval_ != 0 && packets % interval_ == 0 &&
                             (last_receipt || !complete);
            if (complete && final_answer_first) answer(0x03);
            if (due) receipt();
            if (complete && !final_answer_first) answer(0x03);
            return Status{};
        }
        default:
            fault("a packet the bootloader didn't expect");
            return Status{};
    }
}

}  // namespace vantrel::firmware::testing
