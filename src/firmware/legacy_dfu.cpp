/*
 * Updates a radio over Bluetooth LE through the legacy Nordic DFU bootloader. find_dfu_bootloader
 * scans, has the radio restart when asked to, and settles which bootloader is the radio's;
 * run_legacy_dfu then connects to it and sends the package. A transfer is a strict sequence of
 * start, init packet, image, validate and activate: requests go to the control point, data to the
 * packet characteristic, and answers come back as notifications. The steps share one DfuStream,
 * which can also hold an image answer that came early. Waits run on the environment's clock, and a
 * failed step ends the transfer.
 */
#include "firmware/legacy_dfu.h"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>

#include "log/log.h"
#include "runtime/runtime.h"

namespace vantrel::firmware {

namespace {

const log::Target legacy_dfu_log{"vantrel_zozi_lib::ble_dfu"};

using platform::BleBytes;
using platform::BleCharacteristic;
using platform::BlePeripheral;
using runtime::RecvStatus;
using runtime::Task;

platform::BleUuid uuid(std::string_view text) {
    // The parse result is used without a check, so `text` must be a well-formed UUID; the callers
    // here pass literals.
    return *platform::BleUuid::parse(text);
}

// kResponse and kReceipt are the first byte of a notification: an answer to a request, or a count
// of image bytes received. From kStartDfu to kReceiptRequest they are the first byte of a request.
constexpr std::uint8_t kResponse = 0x10;
constexpr std::uint8_t kReceipt = 0x11;
constexpr std::uint8_t kStartDfu = 0x01;
constexpr std::uint8_t kInitParams = 0x02;
constexpr std::uint8_t kReceiveImage = 0x03;
constexpr std::uint8_t kValidate = 0x04;
constexpr std::uint8_t kActivate = 0x05;
constexpr std::uint8_t kReceiptRequest = 0x08;
// The image type that follows kStartDfu in the start request; it has the same value as kValidate
// but isn't an op code.
constexpr std::uint8_t kApplicationImage = 0x04;
constexpr std::uint8_t kSuccess = 0x01;

// The control point requests, in the order of a transfer (built outside the coroutines, whose
// frames g++ 12 can't give brace-initialised temporaries).
const BleBytes kStartRequest{kStartDfu, kApplicationImage};
const BleBytes kInitBegin{kInitParams, 0x00};
const BleBytes kInitEnd{kInitParams, 0x01};
// The interval goes out low byte first with a fixed zero as its high byte, so kDfuReceiptInterval
// must stay below 256.
const BleBytes kReceiptsRequest{kReceiptRequest, static_cast<std::uint8_t>(kDfuReceiptInterval),
                                0x00};
const BleBytes kReceiveRequest{kReceiveImage};
const BleBytes kValidateRequest{kValidate};
const BleBytes kActivateRequest{kActivate};

// A function, not a constant: kDfuService is initialised further down in this file, and a constant
// up here could copy it before that.
platform::BleScanFilter dfu_scan_filter() {
    return {{kDfuService}};
}

constexpr std::string_view kNotFound =
    "No radio in Bluetooth update mode found. Is it in its bootloader (double-press reset), "
    "and in range?";
constexpr std::string_view kClosed = "The Bluetooth connection closed";

// The deadline of one wait: `limit` from its start and again from each notification it passes
// over, but never past its overall bound.
class WaitDeadline {
  public:
    // With a limit of 10 s and a factor of 3 the overall bound is 30 s from the start. A
    // notification passed over at 8 s moves the deadline to 18 s; one at 25 s moves it to 30 s,
    // not 35 s. A factor below 1 counts as 1, so the first wait still gets its full limit.
    WaitDeadline(runtime::Clock& clock, std::chrono::milliseconds limit, int overall_factor)
        : clock_(clock),
          limit_(limit),
          overall_(clock.now() + limit * std::max(overall_factor, 1)) {
        restart();
    }
    void restart() { at_ = std::min(clock_.now() + limit_, overall_); }
    runtime::TimePoint at() const { return at_; }

  private:
    runtime::Clock& clock_;
    std::chrono::milliseconds limit_;
    runtime::TimePoint overall_;
    runtime::TimePoint at_{};
};

bool is_control_point(const platform::BleNotification& n) {
    return n.characteristic == kDfuControlPoint;
}

// `v` is the answer mark, the op code answered, then the status: 10 03 01 is success for
// kReceiveImage, 10 03 05 a failed CRC. The callers have checked the first byte. An answer to
// another op code is an error, not something to wait past, because the requests go out one at a
// time.
Status read_response(const BleBytes& v, std::uint8_t op_code) {
    if (v.size() < 2 || v[1] != op_code) return fail("Unexpected answer from the bootloader");
    return dfu_status_outcome(v.size() >= 3 ? std::optional<std::uint8_t>(v[2]) : std::nullopt);
}

// The receipt after image packet `index` (from 0). After the last packet the bootloader's
// successful answer to the image may come before the receipt: it ends this wait and is kept
// for the answer wait that follows.
Task<Status> await_receipt(runtime::Clock& clock, DfuStream& stream, const DfuTiming& timing,
                           std::size_t index, bool last, std::uint64_t total,
                           const DfuProgressFn& progress) {
    WaitDeadline deadline(clock, timing.receipt, timing.overall_factor);
    for (;;) {
        auto got = co_await stream.notifications.recv_until(clock, deadline.at());
        if (got.status == RecvStatus::timed_out) co_return fail("The radio stopped confirming");
        if (got.status == RecvStatus::closed) co_return fail(std::string(kClosed));
        const auto& n = *got.item;
        const BleBytes& v = n.value;
        if (is_control_point(n) && !v.empty() && v[0] == kReceipt) {
            // With 20-byte packets, index 9 means 200 bytes sent; for an image of 190 bytes the
            // last packet is short and the minimum gives 190.
            const std::uint64_t sent =
                std::min<std::uint64_t>(total, (std::uint64_t{index} + 1) * kDfuPacketBytes);
            // The receipt tells how much of the image the bootloader holds: a packet lost on
            // the way shows here, long before the image's end.
            if (v.size() < 5)
                co_return fail("The bootloader sent a receipt without its byte count");
            // The count is little-endian after the mark: 11 C8 00 00 00 is 200. Each byte is
            // widened to 64 bits before its shift, so the top one can't run into a sign bit.
            const std::uint64_t held = std::uint64_t{v[1]} | std::uint64_t{v[2]} << 8 |
                                       std::uint64_t{v[3]} << 16 | std::uint64_t{v[4]} << 24;
            if (held != sent)
                co_return fail(fmt::format(
                    "The radio confirmed {} bytes of the firmware where {} were sent, so part of "
                    "it was lost on the way. The update stopped; try again.",
                    held, sent));
            // Progress reports what the bootloader confirmed, not what was merely written.
            progress(DfuSending{held, total});
            co_return Status{};
        }
        if (!v.empty() && v[0] == kResponse) {
            // A refusal in the middle of the image ends the transfer here, without sending the
            // rest or waiting for the deadline.
            if (v.size() < 3 || v[2] != kSuccess)
                co_return fail("The bootloader stopped the update");
            // The answer is taken off the queue by now; if it weren't kept, the answer wait in
            // send_image would find nothing and time out. Should the receipt still follow, the
            // validate wait passes over it, since it doesn't start with kResponse.
            if (last && is_control_point(n) && v[1] == kReceiveImage) {
                stream.kept_image_answer = v;
                co_return Status{};
            }
        }
        deadline.restart();
    }
}

// The bootloader's two characteristics, with its control point's notifications open.
struct DfuLink {
    BleCharacteristic cp;
    BleCharacteristic packet;
    DfuStream stream;
};

Task<Result<DfuLink>> open_dfu_link(BlePeripheral& p) {
    // Discovery comes first, as the two lookups below search what it found on the peripheral.
    auto discovered = co_await p.discover_services();
    VANTREL_CO_TRY(std::move(discovered));
    auto cp_found = require_dfu_characteristic(ble::find_characteristic(p, kDfuControlPoint));
    VANTREL_CO_TRY_ASSIGN(cp, std::move(cp_found));
    auto packet_found = require_dfu_characteristic(ble::find_characteristic(p, kDfuPacket));
    VANTREL_CO_TRY_ASSIGN(packet, std::move(packet_found));
    // Both the subscription and the stream are in place before the first request is written, so
    // its answer can't arrive unheard.
    auto subscribed = co_await p.subscribe(cp);
    VANTREL_CO_TRY(std::move(subscribed));
    auto opened = co_await p.notifications();
    VANTREL_CO_TRY_ASSIGN(notifications, std::move(opened));
    co_return DfuLink{std::move(cp), std::move(packet),
                      DfuStream{std::move(notifications), std::nullopt}};
}

// Bytes [from, to) of `data` as one write without response on the packet characteristic.
Task<Status> write_packet(BlePeripheral& p, const DfuLink& link, const Bytes& data,
                          std::size_t from, std::size_t to) {
    // The range is copied into the write's own buffer; `from` and `to` must lie within `data`.
    co_return co_await p.write_without_response(link.packet,
                                                BleBytes(data.begin() + from, data.begin() + to));
}

// Start: the bootloader erases room for an image of `total` bytes.
Task<Status> start_dfu(runtime::Clock& clock, BlePeripheral& p, DfuLink& link, std::uint64_t total,
                       const DfuTiming& timing) {
    // The request must come before the size packet: the packet characteristic carries sizes, init
    // data and image bytes alike, and the last request tells the bootloader which to expect.
    auto w = co_await p.write_with_response(link.cp, kStartRequest);
    VANTREL_CO_TRY(std::move(w));
    const auto size = dfu_image_size_packet(static_cast<std::uint32_t>(total));
    w = co_await p.write_without_response(link.packet, BleBytes(size.begin(), size.end()));
    VANTREL_CO_TRY(std::move(w));
    co_return co_await await_dfu_response(clock, link.stream, kStartDfu, timing.start_answer,
                                          timing.overall_factor);
}

// The init packet, in writes of at most 20 bytes (the default ATT MTU), as the image.
Task<Status> send_init_packet(runtime::Clock& clock, BlePeripheral& p, DfuLink& link,
                              const Bytes& init, const DfuTiming& timing) {
    auto w = co_await p.write_with_response(link.cp, kInitBegin);
    VANTREL_CO_TRY(std::move(w));
    // A 32-byte init packet goes out as bytes 0 to 20 and 20 to 32.
    for (std::size_t from = 0; from < init.size(); from += kDfuPacketBytes) {
        w = co_await write_packet(p, link, init, from,
                                  std::min(init.size(), from + kDfuPacketBytes));
        VANTREL_CO_TRY(std::move(w));
    }
    // Begin and end carry the same op code, and one answer is awaited for the pair, after the end.
    w = co_await p.write_with_response(link.cp, kInitEnd);
    VANTREL_CO_TRY(std::move(w));
    co_return co_await await_dfu_response(clock, link.stream, kInitParams, timing.init_answer,
                                          timing.overall_factor);
}

// The image, with a receipt awaited every kDfuReceiptInterval packets, and its answer.
Task<Status> send_image(runtime::Clock& clock, BlePeripheral& p, DfuLink& link, const Bytes& image,
                        const DfuProgressFn& progress, const DfuTiming& timing) {
    const std::uint64_t total = image.size();
    // Receipts are asked for before the image is opened, because the packets that follow
    // kReceiveRequest are already image data. Neither request has its own answer awaited; the one
    // for kReceiveImage comes after the whole image.
    auto w = co_await p.write_with_response(link.cp, kReceiptsRequest);
    VANTREL_CO_TRY(std::move(w));
    w = co_await p.write_with_response(link.cp, kReceiveRequest);
    VANTREL_CO_TRY(std::move(w));
    // Rounded up: 45 bytes in 20-byte packets make (45 + 19) ÷ 20 = 3, the last one holding 5. An
    // empty image makes no packets.
    const std::size_t count = (image.size() + kDfuPacketBytes - 1) / kDfuPacketBytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = i * kDfuPacketBytes;
        w = co_await write_packet(p, link, image, from,
                                  std::min(image.size(), from + kDfuPacketBytes));
        VANTREL_CO_TRY(std::move(w));
        // Waiting here also paces the writes, which have no response of their own. `last` is true
        // only when the image's final packet falls on a receipt; otherwise the answer is left to
        // the wait after the loop.
        if ((i + 1) % kDfuReceiptInterval == 0) {
            w = co_await await_receipt(clock, link.stream, timing, i, i + 1 == count, total,
                                       progress);
            VANTREL_CO_TRY(std::move(w));
        }
    }
    // Packets after the last full interval get no receipt, so the loop may end short of the total;
    // this brings the progress to the end.
    progress(DfuSending{total, total});
    co_return co_await await_dfu_response(clock, link.stream, kReceiveImage, timing.image_answer,
                                          timing.overall_factor);
}

// Validate, then activate: the bootloader restarts into the new image and the link drops.
Task<Status> validate_and_activate(runtime::Clock& clock, BlePeripheral& p, DfuLink& link,
                                   const DfuTiming& timing) {
    // Activation must wait for a successful validate answer, so an image that fails the check
    // isn't started.
    auto w = co_await p.write_with_response(link.cp, kValidateRequest);
    VANTREL_CO_TRY(std::move(w));
    w = co_await await_dfu_response(clock, link.stream, kValidate, timing.validate_answer,
                                    timing.overall_factor);
    VANTREL_CO_TRY(std::move(w));
    (void)co_await p.write_with_response(link.cp, kActivateRequest);
    (void)co_await p.disconnect();
    // The results of the activate write and the disconnect are dropped on purpose: the restart can
    // cut the link before either is confirmed, and the image has already passed validation.
    co_return Status{};
}

// Runs the steps in the order the bootloader needs, reporting erasing, sending and verifying as it
// goes. It returns at the first failure with the link still open; run_legacy_dfu closes it.
Task<Status> transfer(ble::BleEnv& env, BlePeripheral& p, const DfuPackage& package,
                      const DfuProgressFn& progress, const DfuTiming& timing) {
    runtime::Clock& clock = *env.clock;
    auto opened = co_await open_dfu_link(p);
    VANTREL_CO_TRY_ASSIGN(link, std::move(opened));
    progress(DfuErasing{});
    auto w = co_await start_dfu(clock, p, link, package.application_image.size(), timing);
    VANTREL_CO_TRY(std::move(w));
    w = co_await send_init_packet(clock, p, link, package.init_packet, timing);
    VANTREL_CO_TRY(std::move(w));
    w = co_await send_image(clock, p, link, package.application_image, progress, timing);
    VANTREL_CO_TRY(std::move(w));
    progress(DfuVerifying{});
    co_return co_await validate_and_activate(clock, p, link, timing);
}

// The service is enough, and so is a local name containing "DFU" in capitals: "AdaDFU" passes,
// "dfu" alone doesn't. A peripheral with neither is ignored.
bool is_bootloader(const platform::BlePeripheralProperties& props) {
    if (std::find(props.services.begin(), props.services.end(), kDfuService) !=
        props.services.end())
        return true;
    return props.local_name && props.local_name->find("DFU") != std::string::npos;
}

// The address after `a` (a Nordic bootloader may advertise under its application's address
// plus one).
platform::BleAddress next_address(platform::BleAddress a) {
    // Adds one from the last byte and carries while a byte wraps to 0: an address ending 12 FF
    // becomes 13 00, and one of all FF becomes all zeros.
    for (int i = 5; i >= 0; --i)
        if (++a.bytes[static_cast<std::size_t>(i)] != 0) break;
    return a;
}

// Without a known radio address nothing is tied, and the search has to go by the other rules of
// radio_bootloader.
bool tied_to(const platform::BleAddress& found, const std::optional<platform::BleAddress>& radio) {
    return radio && (found == *radio || found == next_address(*radio));
}

// The bootloader reported by one event, when it is one.
Task<std::shared_ptr<BlePeripheral>> bootloader_of(platform::BleAdapter& adapter,
                                                   const platform::BleAdapterEvent& e) {
    if (e.kind != platform::BleAdapterEventKind::discovered &&
        e.kind != platform::BleAdapterEventKind::updated)
        co_return nullptr;
    auto p = co_await adapter.peripheral(e.id);
    // A peripheral that can't be fetched or read counts as no bootloader, so one bad report
    // doesn't end the search; a later report can still bring it in.
    if (!p.ok()) co_return nullptr;
    auto props = co_await (*p)->properties();
    if (!props.ok() || !*props || !is_bootloader(**props)) co_return nullptr;
    co_return std::move(*p);
}

// The addresses of the bootloaders reported until `until`: those already advertising.
Task<std::vector<platform::BleAddress>> bootloaders_until(
    runtime::Clock& clock, platform::BleAdapter& adapter,
    platform::BleAdapterEventQueue::Receiver& events, runtime::TimePoint until) {
    std::vector<platform::BleAddress> seen;
    for (;;) {
        auto got = co_await events.recv_until(clock, until);
        // Reaching `until` is the normal end, and a closed queue ends the look too, with what was
        // seen so far. `until` is a fixed time, so a stream of reports doesn't push it back.
        if (got.status != RecvStatus::item) co_return seen;
        auto p = co_await bootloader_of(adapter, *got.item);
        if (p && std::find(seen.begin(), seen.end(), p->address()) == seen.end())
            seen.push_back(p->address());
    }
}

// The radio's bootloader among those reported before `deadline`: one tied to its address at
// once; otherwise the one bootloader, not among `before`, that the reports show once `settle`
// has passed since the first of them. Null when none showed; an error when several did and none
// could be told apart.
Task<Result<std::shared_ptr<BlePeripheral>>> radio_bootloader(
    runtime::Clock& clock, platform::BleAdapter& adapter,
    platform::BleAdapterEventQueue::Receiver& events, runtime::TimePoint deadline,
    const DfuSearch& search, const std::vector<platform::BleAddress>& before) {
    // Without the radio's address or a restart to go by, the only proof that a bootloader is
    // the radio's is that no other one shows during the whole search.
    const bool can_tie = search.radio_address || search.restart;
    std::vector<std::shared_ptr<BlePeripheral>> candidates;
    // Set when the first candidate shows and left alone afterwards, so later candidates don't
    // prolong the wait.
    std::optional<runtime::TimePoint> settled;
    for (;;) {
        // With a settle time of 3 s and a first candidate 18 s into a 20 s search, this waits
        // until 20 s, not 21 s.
        const runtime::TimePoint until = settled ? std::min(*settled, deadline) : deadline;
        auto got = co_await events.recv_until(clock, until);
        if (got.status != RecvStatus::item) break;
        auto p = co_await bootloader_of(adapter, *got.item);
        if (!p) continue;
        // Taken now, because `p` may be moved into `candidates` before the address is last used.
        const platform::BleAddress at = p->address();
        // This test comes before the one on `before`: the radio's own bootloader is accepted even
        // if it was already advertising when the look began.
        if (tied_to(at, search.radio_address)) co_return std::move(p);
        if (std::find(before.begin(), before.end(), at) != before.end()) continue;
        // A bootloader is reported again and again while it advertises; counted twice, a single
        // one would look like two and the search would fail.
        const bool fresh = std::none_of(candidates.begin(), candidates.end(),
                                        [&](const auto& c) { return c->address() == at; });
        if (fresh) candidates.push_back(std::move(p));
        if (!can_tie) {
            // A second bootloader already makes the choice impossible, so the rest of the search
            // time is not waited out.
            if (candidates.size() > 1) break;
            // Reached for the first candidate alone, as a second one has left the loop above, so
            // on_watching is called at most once. The time left is held at zero or more, since
            // reading the peripheral may have run past the deadline.
            if (fresh && search.on_watching)
                search.on_watching(at, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::max(deadline - clock.now(), runtime::Duration{})));
            continue;
        }
        if (!settled) settled = clock.now() + search.settle;
    }
    if (candidates.empty()) co_return std::shared_ptr<BlePeripheral>();
    // Firmware sent to someone else's radio can't be taken back, so a doubtful choice becomes an
    // error that lists the addresses.
    if (candidates.size() > 1) {
        std::vector<std::string> addresses;
        for (const auto& c : candidates) addresses.push_back(c->address().text());
        co_return fail(fmt::format(
            "{} radios are in Bluetooth update mode ({}) and Vantrel can't tell which one is "
            "yours, so it updated none. Restart the others so that they leave update mode, then "
            "try again.",
            candidates.size(), fmt::join(addresses, ", ")));
    }
    co_return std::move(candidates.front());
}

}  // namespace

const platform::BleUuid kDfuService = uuid("00001530-1212-EFDE-1523-785FEABCD123");
const platform::BleUuid kDfuControlPoint = uuid("00001531-1212-EFDE-1523-785FEABCD123");
const platform::BleUuid kDfuPacket = uuid("00001532-1212-EFDE-1523-785FEABCD123");

// A missing status is a refusal, not a success. Codes without their own text, 0 among them, are
// shown as numbers: 9 gives "The bootloader refused (Some(9))".
Status dfu_status_outcome(std::optional<std::uint8_t> status) {
    if (!status) return fail("The bootloader refused (None)");
    switch (*status) {
        case 1:
            return Status{};
        case 2:
            return fail("The bootloader says the operation isn't valid now");
        case 3:
            return fail("The bootloader doesn't support this kind of update");
        case 4:
            return fail("The bootloader says the firmware is the wrong size");
        case 5:
            return fail("The firmware failed the bootloader's check (CRC)");
        case 6:
            return fail("The bootloader couldn't write the firmware");
        default:
            return fail(fmt::format("The bootloader refused (Some({}))", *status));
    }
}

// A device without one of the characteristics gets this text in place of an empty optional.
Result<BleCharacteristic> require_dfu_characteristic(std::optional<BleCharacteristic> found) {
    if (!found) return fail("This device isn't a DFU bootloader");
    return *found;
}

Task<Status> await_dfu_response(runtime::Clock& clock, DfuStream& stream, std::uint8_t op_code,
                                std::chrono::milliseconds limit, int overall_factor) {
    // An answer that await_receipt kept is used first, as it won't arrive again. It is cleared
    // before the return, or the validate wait would read the image's answer as its own and fail on
    // the op code.
    if (stream.kept_image_answer) {
        const BleBytes kept = std::move(*stream.kept_image_answer);
        stream.kept_image_answer.reset();
        co_return read_response(kept, op_code);
    }
    WaitDeadline deadline(clock, limit, overall_factor);
    for (;;) {
        auto got = co_await stream.notifications.recv_until(clock, deadline.at());
        if (got.status == RecvStatus::timed_out) co_return fail("The radio stopped answering");
        if (got.status == RecvStatus::closed) co_return fail(std::string(kClosed));
        const auto& n = *got.item;
        if (is_control_point(n) && !n.value.empty() && n.value[0] == kResponse)
            co_return read_response(n.value, op_code);
        // Late receipts and notifications from other characteristics land here and give the
        // bootloader more time, up to the overall bound.
        deadline.restart();
    }
}

Task<Result<std::shared_ptr<BlePeripheral>>> find_dfu_bootloader(ble::BleEnv& env,
                                                                 std::chrono::milliseconds limit,
                                                                 DfuSearch search) {
    std::shared_ptr<platform::BleAdapter> adapter;
    {
        auto listed = co_await env.central->adapters();
        VANTREL_CO_TRY_ASSIGN(adapters, std::move(listed));
        if (adapters.empty()) co_return fail("No Bluetooth adapter");
        adapter = std::move(adapters.front());
    }
    // The event queue is opened before the scan starts, so that the first reports aren't missed.
    auto opened = co_await adapter->events();
    VANTREL_CO_TRY_ASSIGN(events, std::move(opened));
    auto started = co_await adapter->start_scan(dfu_scan_filter());
    VANTREL_CO_TRY(std::move(started));
    // Stays empty without a restart: there is then no moment that separates other radios'
    // bootloaders from this one's.
    std::vector<platform::BleAddress> before;
    if (search.restart) {
        // Those advertising before the radio is asked are other radios' bootloaders.
        auto looking =
            bootloaders_until(*env.clock, *adapter, events, env.clock->now() + search.look_before);
        before = co_await std::move(looking);
        auto restarting = search.restart();
        co_await std::move(restarting);
    }
    // Counted from after the look and the restart, so neither uses up the search's `limit`.
    const auto deadline = env.clock->now() + limit;
    // The task refers to `events`, `search` and `before`, which live in this coroutine and outlast
    // the wait.
    auto finding = radio_bootloader(*env.clock, *adapter, events, deadline, search, before);
    auto found = co_await std::move(finding);
    (void)co_await adapter->stop_scan();
    // The error is passed on only now, after the scan has been stopped, so a failed search doesn't
    // leave the adapter scanning.
    VANTREL_CO_TRY_ASSIGN(bootloader, std::move(found));
    // Bootloaders seen before the restart were passed over; naming them tells the user why a radio
    // that is visibly in update mode wasn't used.
    if (!bootloader && !before.empty()) {
        std::vector<std::string> addresses;
        for (const auto& a : before) addresses.push_back(a.text());
        co_return fail(fmt::format(
            "Your radio didn't show in Bluetooth update mode. {} ({}) {} in update mode before "
            "yours was asked to restart, so {} and Vantrel left {} alone. Is yours in range? You "
            "can also put it in update mode by hand (double-press reset) and try again.",
            before.size() == 1 ? "The one radio that did" : "The radios that did",
            fmt::join(addresses, ", "), before.size() == 1 ? "was" : "were",
            before.size() == 1 ? "it is another radio" : "they are other radios",
            before.size() == 1 ? "it" : "them"));
    }
    if (!bootloader) co_return fail(std::string(kNotFound));
    legacy_dfu_log.info("DFU bootloader found at {}", bootloader->address().text());
    co_return bootloader;
}

// `p` is held by value, which keeps the peripheral alive for the whole transfer.
Task<Status> run_legacy_dfu(ble::BleEnv& env, std::shared_ptr<BlePeripheral> p,
                            const DfuPackage& package, DfuProgressFn progress, DfuTiming timing) {
    progress(DfuConnecting{});
    auto connected = co_await p->is_connected();
    // A failed query counts as not connected, so a connection is tried before giving up.
    if (!connected.ok() || !*connected) {
        auto made = co_await ble::ble_connect_within(env, p, timing.connect);
        // An empty result is the timeout; a set one holds the outcome of the connection itself,
        // checked next.
        if (!made) co_return fail("Timed out connecting");
        VANTREL_CO_TRY(std::move(*made));
    }
    auto done = co_await transfer(env, *p, package, progress, timing);
    if (!done.ok()) {
        legacy_dfu_log.info("DFU transfer failed: {}", done.message());
        // Let go of the bootloader, so that it advertises again for the next try.
        (void)co_await p->disconnect();
    }
    // The transfer's own error is returned, whatever the disconnect gave. After a success the link
    // was already closed by validate_and_activate.
    co_return done;
}

std::array<std::uint8_t, 12> dfu_image_size_packet(std::uint32_t application_size) {
    std::array<std::uint8_t, 12> packet{};
    // Bytes 0 to 7, the two zero sizes, stay as initialised; the application size fills 8 to 11,
    // low byte first: 0x00012345 becomes 45 23 01 00.
    for (int i = 0; i < 4; ++i)
        packet[8 + i] = static_cast<std::uint8_t>(application_size >> (8 * i));
    return packet;
}

}  // namespace vantrel::firmware
