// An nRF52 legacy DFU bootloader behind a fake peripheral: it offers the DFU service, checks the
// op codes and their order, the image-size packet, the init packet and the write kinds, refuses a
// packet write over the 20 bytes of the default ATT MTU, counts image packets, sends a receipt
// every N packets and answers each request. Scripts make it
// answer with other bytes, stay silent, hang up, leave out receipts, or send its answer to the
// image before the last receipt.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_ble_central.h"

namespace vantrel::firmware::testing {

using platform::BleBytes;

class DfuBootloaderSim {
  public:
    // Makes `p` the bootloader: its GATT table, advertised service and name "DfuTarg".
    explicit DfuBootloaderSim(platform::FakeBlePeripheral& p);

    // --- script ---
    std::map<std::uint8_t, BleBytes> answers;  // by op code: sent instead of 10 op 01
    std::set<std::uint8_t> silent_on;          // op codes it never answers
    std::optional<std::uint8_t> hang_up_on;    // the stream ends instead of this answer
    bool receipts = true;                      // sends packet receipts
    bool last_receipt = true;                  // ... also after the last packet
    bool final_answer_first = false;           // the answer to the image before its receipt
    std::uint32_t receipt_short_by = 0;        // receipts count this many bytes fewer (lost)

    // --- records ---
    std::vector<BleBytes> requests;   // control point writes, in order
    std::vector<std::string> faults;  // what the bootloader found wrong
    std::optional<std::uint32_t> announced_size;
    BleBytes init_packet;
    BleBytes image;
    std::size_t packets = 0;
    std::vector<std::uint32_t> receipts_sent;  // the byte counts they carried
    bool activated = false;

  private:
    enum class State { idle, size, init_begun, init_ended, ready, receiving, received, validated };
    Status control(const BleBytes& v);
    Status packet(const BleBytes& v);
    void answer(std::uint8_t op);
    void receipt();
    void fault(std::string what);

    platform::FakeBlePeripheral& p_;
    State state_ = State::idle;
    std::uint16_t interval_ = 0;
};

}  // namespace vantrel::firmware::testing
