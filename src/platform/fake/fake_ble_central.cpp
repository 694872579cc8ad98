/*
 * Plays a Bluetooth LE stack from scripted public fields, so a test decides what operations give
 * and reads back what was asked. An optional error field, when set, replaces that operation's
 * normal result. Adapters hold two lists: known devices, and advertisers with a start time, which
 * move to the known list only while a scan runs. Notifications and events go through queue senders
 * kept here, and dropping the senders ends the streams.
 */
#include "platform/fake/fake_ble_central.h"

#include <algorithm>

namespace vantrel::platform {

FakeBlePeripheral::FakeBlePeripheral(BleAddress address, runtime::Clock& clock)
    : address_(address), clock_(clock) {}

runtime::Task<Result<std::optional<BlePeripheralProperties>>> FakeBlePeripheral::properties() {
    if (properties_error) co_return fail(*properties_error);
    co_return props;
}

runtime::Task<Result<bool>> FakeBlePeripheral::is_connected() {
    if (is_connected_error) co_return fail(*is_connected_error);
    co_return connected;
}

// The call is counted before the delay and the error is looked at after it, so a test can see a
// connect in progress and still change its outcome. A failure leaves `connected` as it was.
runtime::Task<Status> FakeBlePeripheral::connect() {
    ++connect_calls;
    if (connect_delay > runtime::Duration::zero())
        co_await runtime::sleep_for(clock_, connect_delay);
    if (connect_error) co_return fail(*connect_error);
    connected = true;
    co_return Status{};
}

// Until this has succeeded once characteristics() is empty, and a later change to `gatt` shows
// only after another discovery.
runtime::Task<Status> FakeBlePeripheral::discover_services() {
    if (discover_error) co_return fail(*discover_error);
    discovered_ = gatt;
    co_return Status{};
}

runtime::Task<Status> FakeBlePeripheral::subscribe(const BleCharacteristic& c) {
    if (auto it = subscribe_errors.find(c.uuid.text()); it != subscribe_errors.end())
        co_return fail(it->second);
    subscribed.push_back(c.uuid);
    co_return Status{};
}

runtime::Task<Result<BleNotificationQueue::Receiver>> FakeBlePeripheral::notifications() {
    if (notifications_error) co_return fail(*notifications_error);
    auto [tx, rx] = BleNotificationQueue::create();
    streams_.push_back(std::move(tx));
    co_return std::move(rx);
}

runtime::Task<Result<BleBytes>> FakeBlePeripheral::read(const BleCharacteristic& c) {
    ++read_calls;
    if (on_read) co_return on_read(c.uuid);
    co_return BleBytes{};
}

runtime::Task<Status> FakeBlePeripheral::write_with_response(const BleCharacteristic& c,
                                                             BleBytes value) {
    // Recorded before the handler runs, so a write that the handler refuses is listed too.
    writes.push_back(value);
    if (on_write) co_return on_write(c.uuid, value);
    co_return Status{};
}

runtime::Task<Status> FakeBlePeripheral::write_without_response(const BleCharacteristic& c,
                                                                BleBytes value) {
    writes.push_back(value);
    writes_without_response.push_back(value);
    if (on_write_without_response) co_return on_write_without_response(c.uuid, value);
    if (on_write) co_return on_write(c.uuid, value);
    co_return Status{};
}

runtime::Task<Status> FakeBlePeripheral::disconnect() {
    ++disconnect_calls;
    // The count and the flag change even when an error is scripted. Open notification streams are
    // left alone; end_notifications() closes them.
    connected = false;
    if (disconnect_error) co_return fail(*disconnect_error);
    co_return Status{};
}

void FakeBlePeripheral::notify(const BleUuid& characteristic, BleBytes value) {
    if (std::find(subscribed.begin(), subscribed.end(), characteristic) == subscribed.end()) return;
    for (const auto& s : streams_) s.send({characteristic, value});
}

void FakeBlePeripheral::end_notifications() {
    streams_.clear();
}

FakeBleAdapter::FakeBleAdapter(runtime::Clock& clock) : clock_(clock) {}

FakeBleAdapter::~FakeBleAdapter() {
    // The scheduled callbacks hold a bare `this`, so none may outlive the adapter.
    cancel_timers();
}

void FakeBleAdapter::cancel_timers() {
    for (auto id : timers_) clock_.cancel(id);
    timers_.clear();
}

void FakeBleAdapter::announce(BleAdapterEventKind kind, BleAddress id) {
    for (const auto& s : event_streams_) s.send({kind, id});
}

void FakeBleAdapter::end_events() {
    event_streams_.clear();
}

void FakeBleAdapter::add_known(std::shared_ptr<BlePeripheral> p) {
    known_.push_back(std::move(p));
}

void FakeBleAdapter::add_advertising(std::shared_ptr<BlePeripheral> p, runtime::TimePoint from) {
    advertising_.emplace_back(std::move(p), from);
}

// A start time equal to now counts as due. With a start of 5 s, a scan running at 5 s picks the
// device up, while one stopped at 4 s leaves it waiting for a later scan.
void FakeBleAdapter::see_advertisers() {
    if (!scanning) return;
    const auto now = clock_.now();
    for (auto it = advertising_.begin(); it != advertising_.end();) {
        if (it->second <= now) {
            known_.push_back(std::move(it->first));
            it = advertising_.erase(it);
        } else {
            ++it;
        }
    }
}

runtime::Task<Result<std::vector<std::shared_ptr<BlePeripheral>>>> FakeBleAdapter::peripherals() {
    ++list_calls;
    if (list_error) co_return fail(*list_error);
    see_advertisers();
    co_return known_;
}

runtime::Task<Status> FakeBleAdapter::start_scan(BleScanFilter filter) {
    if (start_scan_error) co_return fail(*start_scan_error);
    ++scans_started;
    scanning = true;
    // Kept for the test to check; it doesn't narrow what is reported.
    last_filter = std::move(filter);
    // Devices already due join the known ones announced below, which leaves just the future ones
    // to get timers.
    see_advertisers();
    // Those advertising already, and the later ones when their time comes, are reported.
    for (const auto& p : known_) announce(BleAdapterEventKind::discovered, p->address());
    for (const auto& [p, from] : advertising_) {
        const BleAddress id = p->address();
        // The callback keeps the address, not a reference into `advertising_`, because
        // see_advertisers() erases the entry. That runs first, so a receiver of the event can
        // already look the device up.
        timers_.push_back(clock_.schedule(from, [this, id] {
            see_advertisers();
            announce(BleAdapterEventKind::discovered, id);
        }));
    }
    co_return Status{};
}

runtime::Task<Status> FakeBleAdapter::stop_scan() {
    // Must come before `scanning` is cleared, or a device that became due during the scan could be
    // missed. A scripted error is returned after the scan has ended all the same.
    see_advertisers();
    cancel_timers();
    scanning = false;
    if (stop_scan_error) co_return fail(*stop_scan_error);
    co_return Status{};
}

runtime::Task<Result<BleAdapterEventQueue::Receiver>> FakeBleAdapter::events() {
    if (events_error) co_return fail(*events_error);
    auto [tx, rx] = BleAdapterEventQueue::create();
    event_streams_.push_back(std::move(tx));
    co_return std::move(rx);
}

runtime::Task<Result<std::shared_ptr<BlePeripheral>>> FakeBleAdapter::peripheral(BleAddress id) {
    if (lookup_error) co_return fail(*lookup_error);
    see_advertisers();
    for (const auto& p : known_)
        if (p->address() == id) co_return p;
    co_return fail("The Bluetooth adapter doesn't know that device.");
}

runtime::Task<Result<std::vector<std::shared_ptr<BleAdapter>>>> FakeBleCentral::adapters() {
    ++calls;
    if (delay > runtime::Duration::zero()) co_await runtime::sleep_for(clock_, delay);
    if (error) co_return fail(*error);
    co_return adapter_list;
}

}  // namespace vantrel::platform
