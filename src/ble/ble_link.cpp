/*
 * Opens a link to a radio over Bluetooth Low Energy and keeps it running with three tasks.
 * ble_connect gets the adapter, finds the peripheral, connects it if needed and lets
 * open_connected discover, subscribe and start the tasks. The writer sends queued messages and
 * then wakes the reader; notifications wake it too, or bring log lines. The reader fetches the
 * radio's messages by reading and passes them on through the item queue. The returned handle holds
 * the outer ends of the queues and the stop flag, through which its owner drives the link.
 */
#include "ble/ble_link.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <variant>

#include "log/log.h"
#include "proto/codec.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/with_deadline.h"

namespace vantrel::ble {

namespace {

const vantrel::log::Target ble_link_log{"vantrel_zozi_lib::ble"};

using platform::BleCharacteristic;
using platform::BlePeripheral;
using runtime::Task;
using WakeQueue = runtime::UnboundedQueue<std::monostate>;

// The text must be a well-formed UUID: the parse result is used without a check.
platform::BleUuid uuid(std::string_view text) {
    return *platform::BleUuid::parse(text);
}

constexpr std::string_view kNotInRange = "That radio isn't in Bluetooth range any more";
constexpr std::string_view kNotMeshtastic =
    "This Bluetooth device doesn't offer the Meshtastic service";

Task<Result<std::shared_ptr<BlePeripheral>>> find_known(platform::BleAdapter& adapter,
                                                        const std::string& id) {
    VANTREL_CO_TRY_ASSIGN(list, co_await adapter.peripherals());
    for (auto& p : list)
        if (p->address().text() == id) co_return p;
    // A null pointer in a successful result means "not listed", which callers must tell apart from
    // a failed listing.
    co_return std::shared_ptr<BlePeripheral>{};
}

// Finds the peripheral among the known ones, or scans for it with 16 looks.
Task<Result<std::shared_ptr<BlePeripheral>>> find_peripheral(BleEnv& env,
                                                             platform::BleAdapter& adapter,
                                                             const std::string& id) {
    auto known = co_await find_known(adapter, id);
    // Returns on a failure as well as on a hit; a scan starts only when the listing worked and the
    // radio wasn't in it.
    if (!known.ok() || *known) co_return known;
    VANTREL_CO_TRY(co_await adapter.start_scan({}));
    for (int look = 0; look < env.timing.looks; ++look) {
        // Waits before looking, since the list was read just before the scan. The search thus
        // lasts about `looks` times `look_interval` at most.
        co_await runtime::sleep_for(*env.clock, env.timing.look_interval);
        auto found = co_await find_known(adapter, id);
        if (!found.ok()) co_return found;  // the scan keeps running, as the caller's fault path
        if (*found) {
            (void)co_await adapter.stop_scan();
            co_return found;
        }
    }
    (void)co_await adapter.stop_scan();
    co_return fail(std::string(kNotInRange));
}

// Connection failures that are the radio's, with the pairing hint.
Task<Status> connect_within_limit(BleEnv& env, std::shared_ptr<BlePeripheral> p) {
    auto got = co_await ble_connect_within(env, std::move(p), env.timing.connect_limit);
    // No value means the time limit passed; a value is the outcome of the connection attempt
    // itself.
    if (!got) co_return fail("Timed out connecting over Bluetooth");
    const Status& made = *got;
    if (!made.ok())
        co_return prefixed("Bluetooth connection failed: ", made,
                           ". If the radio shows a PIN, pair it in your system's Bluetooth "
                           "settings first (the default PIN is 907218).");
    co_return Status{};
}

Task<void> ble_writer_task(std::shared_ptr<BlePeripheral> p, BleCharacteristic to_radio,
                           link::WriterQueue::Receiver writer, link::ItemQueue::Sender items,
                           WakeQueue::Sender wake) {
    // Ends when the queue is closed. Messages go out one at a time, each after the write before it
    // was answered.
    while (auto message = co_await writer.recv()) {
        auto written = co_await p->write_with_response(to_radio, std::move(*message));
        if (!written.ok()) {
            items.send(link::LinkItem::closed(
                fmt::format("Bluetooth write failed: {}", written.message())));
            co_return;
        }
        // A message to the radio may bring an answer, so the reader looks at once rather than
        // after its idle wait.
        wake.send({});
    }
}

Task<void> ble_reader_task(std::shared_ptr<BlePeripheral> p, BleCharacteristic from_radio,
                           link::ItemQueue::Sender items, WakeQueue::Receiver wake,
                           link::StopFlag stop, std::shared_ptr<runtime::Clock> clock,
                           std::chrono::milliseconds idle_wait) {
    for (;;) {
        // The wait is bounded so that the reader also reads without any wake, and notices the stop
        // flag after about `idle_wait` at the latest when idle.
        auto woke = co_await wake.recv_until(*clock, clock->now() + idle_wait);
        // The wake queue closes only when its last sender is gone, so neither the writer nor the
        // notification task is left by then.
        if (woke.status == runtime::RecvStatus::closed) co_return;
        if (stop->load()) {
            (void)co_await p->disconnect();
            // Carries no reason, unlike the failures below: this end was asked for.
            items.send(link::LinkItem::closed());
            co_return;
        }
        // Drain: the radio answers one message per read, and an empty value when none waits.
        for (;;) {
            auto value = co_await p->read(from_radio);
            if (!value.ok()) {
                items.send(link::LinkItem::closed(
                    fmt::format("Bluetooth connection lost: {}", value.message())));
                co_return;
            }
            // Back to waiting. Several wakes may have queued up during the drain; an extra one
            // costs no more than a read that comes back empty.
            if (value->empty()) break;
            // A failed send means that nobody receives items any more, so the reader ends.
            if (!items.send(link::LinkItem::frame(std::move(*value)))) co_return;
        }
    }
}

Task<void> ble_notification_task(platform::BleNotificationQueue::Receiver stream,
                                 link::ItemQueue::Sender items, WakeQueue::Sender wake) {
    // One stream carries the notifications of both subscribed characteristics, told apart by their
    // UUID; others are ignored.
    while (auto n = co_await stream.recv()) {
        if (n->characteristic == kLogRecord) {
            auto record = proto::decode_log_record(n->value);
            if (!record.ok()) continue;  // not a log record: dropped
            items.send(
                link::LinkItem::line(fmt::format("{} | {}", record->source, record->message)));
        } else if (n->characteristic == kFromRadioReady) {
            // The notification's own value isn't used: it only says that a read is worthwhile.
            wake.send({});
        }
    }
}

}  // namespace

const platform::BleUuid kMeshtasticService = uuid("6ba1b218-15a8-461f-9fa8-5dcae273eafd");
const platform::BleUuid kToRadio = uuid("f75c76d2-129e-4dad-a1dd-7866124401e7");
// Read repeatedly by the reader until it gives an empty value.
const platform::BleUuid kFromRadio = uuid("2c55e69e-4993-11ed-b878-0242ac120002");
const platform::BleUuid kFromRadioReady = uuid("ed9da18c-a800-4f66-a670-aa7547e34453");
// Optional: a radio without it still gets a link, just no log lines.
const platform::BleUuid kLogRecord = uuid("5a3d6e49-06e6-4423-9944-e9de8cdf9547");

// Built on the first call and shared by all callers, so the adapter found once is reused by later
// connections.
BleEnv& shared_ble_env() {
    static BleEnv env{
        platform::make_bluez_central(), runtime::shared_runtime().clock_ptr(), {}, {}};
    return env;
}

// Uses two locks: `mutex` guards the cached pointer and isn't held across a wait, while `lookup`
// is held during the query so that only one task asks at a time.
Task<Result<std::shared_ptr<platform::BleAdapter>>> ble_first_adapter(BleEnv& env) {
    AdapterCell& cell = env.adapter;
    {
        std::lock_guard g(cell.mutex);
        if (cell.adapter) co_return cell.adapter;
    }
    auto guard = co_await cell.lookup.lock();
    {
        std::lock_guard g(cell.mutex);
        // Checked again because another task may have filled the cell while this one waited for
        // `lookup`.
        if (cell.adapter) co_return cell.adapter;
    }
    VANTREL_CO_TRY_ASSIGN(adapters, co_await env.central->adapters());
    if (adapters.empty()) co_return fail("No Bluetooth adapter found on this computer");
    std::lock_guard g(cell.mutex);
    // Only a success is stored; after an error or an empty list the next call asks again.
    cell.adapter = adapters.front();
    co_return cell.adapter;
}

namespace {

using ConnectAnswer = runtime::OneShot<Status>;

// Turns the connection attempt into a message, so that the deadline can apply to waiting for the
// answer while the attempt runs as a task of its own.
Task<void> run_connect(std::shared_ptr<BlePeripheral> p, ConnectAnswer::Sender out) {
    out.send(co_await p->connect());
}

}  // namespace

// Gives none when the limit passes, else the outcome of the attempt.
Task<std::optional<Status>> ble_connect_within(BleEnv& env, std::shared_ptr<BlePeripheral> p,
                                               std::chrono::milliseconds limit) {
    auto [answer_tx, answer_rx] = ConnectAnswer::create();
    auto ex = co_await boost::asio::this_coro::executor;
    auto attempt = runtime::spawn(ex, run_connect(p, std::move(answer_tx)), "ble connect");
    auto receiving = answer_rx.get();
    auto limited = runtime::with_deadline(*env.clock, limit, std::move(receiving));
    auto got = co_await std::move(limited);
    if (!got) {
        // Aborting ends our task; the disconnect then drops whatever connection the attempt may
        // have brought up. Its own result doesn't matter here.
        attempt.abort();
        (void)co_await p->disconnect();
        co_return std::nullopt;
    }
    // The deadline was met, but the sender went away without sending. That counts as a failed
    // connection, not as a timeout.
    if (!*got) co_return fail("the attempt ended without an answer");
    co_return std::move(**got);
}

// Returns a copy of the first match, so the result doesn't depend on the peripheral's list.
std::optional<BleCharacteristic> find_characteristic(const BlePeripheral& p,
                                                     const platform::BleUuid& id) {
    for (const auto& c : p.characteristics())
        if (c.uuid == id) return c;
    return std::nullopt;
}

namespace {

// Discovery, subscriptions and the link's tasks, on a connected peripheral.
Task<Result<link::LinkHandle>> open_connected(BleEnv& env, std::shared_ptr<BlePeripheral> p) {
    // Must come before the lookups, which search the discovered characteristics.
    VANTREL_CO_TRY(co_await p->discover_services());
    const auto to_radio = find_characteristic(*p, kToRadio);
    const auto from_radio = find_characteristic(*p, kFromRadio);
    const auto ready = find_characteristic(*p, kFromRadioReady);
    const auto log_char = find_characteristic(*p, kLogRecord);
    // These three are what the link can't work without; the log characteristic is not among them.
    if (!to_radio || !from_radio || !ready) co_return fail(std::string(kNotMeshtastic));
    auto subscribed = co_await p->subscribe(*ready);
    if (!subscribed.ok())
        co_return prefixed("Couldn't subscribe to the radio (", subscribed,
                           "). It may need pairing: the default PIN is 907218.");
    // Subscribed only if it can notify, and a failure is merely logged, since the link works
    // without log lines.
    if (log_char && (log_char->properties & platform::kBleNotify)) {
        auto log_sub = co_await p->subscribe(*log_char);
        if (!log_sub.ok())
            ble_link_log.debug("log characteristic not subscribed: {}", log_sub.message());
    }

    auto [writer_tx, writer_rx] = link::WriterQueue::create();
    auto [items_tx, items_rx] = link::ItemQueue::create();
    auto [wake_tx, wake_rx] = WakeQueue::create();
    auto stop = link::make_stop_flag();
    auto ex = co_await boost::asio::this_coro::executor;
    // The writer and the notification task get copies of the senders. The local ones go away when
    // this function returns, so the queues close once the tasks have ended.
    runtime::spawn(ex, ble_writer_task(p, *to_radio, std::move(writer_rx), items_tx, wake_tx),
                   "ble writer");
    runtime::spawn(ex,
                   ble_reader_task(p, *from_radio, items_tx, std::move(wake_rx), stop, env.clock,
                                   env.timing.reader_idle_wait),
                   "ble reader");
    // On failure the writer ends with its queue (dropped here), the reader when the wake queue
    // closes.
    VANTREL_CO_TRY_ASSIGN(notifications, co_await p->notifications());
    runtime::spawn(ex, ble_notification_task(std::move(notifications), items_tx, wake_tx),
                   "ble notifications");
    // The handle has the only sender of the writer queue: dropping it ends the writer.
    co_return link::LinkHandle{std::move(writer_tx), std::move(items_rx), std::move(stop)};
}

}  // namespace

Task<Result<link::LinkHandle>> ble_connect(BleEnv& env, std::string id) {
    VANTREL_CO_TRY_ASSIGN(adapter, co_await ble_first_adapter(env));
    VANTREL_CO_TRY_ASSIGN(p, co_await find_peripheral(env, *adapter, id));

    bool we_connected = false;
    auto connected = co_await p->is_connected();
    // A failed query counts as not connected, so a connection is attempted anyway.
    if (!connected.ok() || !*connected) {
        VANTREL_CO_TRY(co_await connect_within_limit(env, p));
        // Remembers who made the connection: one that was already up is used, and stays up if
        // opening the link fails.
        we_connected = true;
    }
    auto handle = co_await open_connected(env, p);
    if (!handle.ok()) {
        // A connection that we made is not left up half-made.
        if (we_connected) (void)co_await p->disconnect();
        co_return handle;
    }
    ble_link_log.info("Bluetooth link to {} open", id);
    co_return handle;
}

}  // namespace vantrel::ble
