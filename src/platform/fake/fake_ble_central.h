// A scripted Bluetooth LE central for tests: adapters, peripherals that start advertising at a
// given time on the test clock, and GATT behaviour given as plain values and functions.
// Used from one test thread (the io_context's) at a time.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/ble_central.h"
#include "runtime/clock.h"

namespace vantrel::platform {

class FakeBlePeripheral final : public BlePeripheral {
  public:
    FakeBlePeripheral(BleAddress address, runtime::Clock& clock);

    // --- script ---
    std::optional<BlePeripheralProperties> props;
    std::optional<std::string> properties_error;
    bool connected = false;
    std::optional<std::string> is_connected_error;
    runtime::Duration connect_delay{};  // on the test clock
    std::optional<std::string> connect_error;
    std::optional<std::string> discover_error;
    std::vector<BleCharacteristic> gatt;                  // what discovery finds
    std::map<std::string, std::string> subscribe_errors;  // by UUID text
    std::optional<std::string> notifications_error;
    std::optional<std::string> disconnect_error;
    // Reads and writes; by default a read gives an empty value and a write succeeds. A write
    // without response goes to `on_write_without_response`, or to `on_write` without one.
    std::function<Result<BleBytes>(const BleUuid&)> on_read;
    std::function<Status(const BleUuid&, const BleBytes&)> on_write;
    std::function<Status(const BleUuid&, const BleBytes&)> on_write_without_response;

    // --- driving ---
    // Sends a notification to every open stream when the characteristic is subscribed.
    void notify(const BleUuid& characteristic, BleBytes value);
    // Ends every notification stream (as a lost connection would).
    void end_notifications();

    // --- records ---
    int connect_calls = 0;
    int disconnect_calls = 0;
    int read_calls = 0;
    std::vector<BleBytes> writes;                   // both kinds, in order
    std::vector<BleBytes> writes_without_response;  // those without response
    std::vector<BleUuid> subscribed;

    BleAddress address() const override { return address_; }
    runtime::Task<Result<std::optional<BlePeripheralProperties>>> properties() override;
    runtime::Task<Result<bool>> is_connected() override;
    runtime::Task<Status> connect() override;
    runtime::Task<Status> discover_services() override;
    std::vector<BleCharacteristic> characteristics() const override { return discovered_; }
    runtime::Task<Status> subscribe(const BleCharacteristic& c) override;
    runtime::Task<Result<BleNotificationQueue::Receiver>> notifications() override;
    runtime::Task<Result<BleBytes>> read(const BleCharacteristic& c) override;
    runtime::Task<Status> write_with_response(const BleCharacteristic& c, BleBytes value) override;
    runtime::Task<Status> write_without_response(const BleCharacteristic& c,
                                                 BleBytes value) override;
    runtime::Task<Status> disconnect() override;

  private:
    BleAddress address_;
    runtime::Clock& clock_;
    std::vector<BleCharacteristic> discovered_;
    std::vector<BleNotificationQueue::Sender> streams_;
};

class FakeBleAdapter final : public BleAdapter {
  public:
    explicit FakeBleAdapter(runtime::Clock& clock);
    ~FakeBleAdapter() override;

    // Known from the start, as if an earlier scan had found it.
    void add_known(std::shared_ptr<BlePeripheral> p);
    // Advertising from `from` on: it joins the known list when a scan runs at or after then,
    // and a scan running then reports it on the event streams as discovered.
    void add_advertising(std::shared_ptr<BlePeripheral> p, runtime::TimePoint from);
    // Sends an event to every open event stream.
    void announce(BleAdapterEventKind kind, BleAddress id);
    // Ends every event stream.
    void end_events();

    std::optional<std::string> list_error;
    std::optional<std::string> start_scan_error;
    std::optional<std::string> stop_scan_error;
    std::optional<std::string> events_error;
    std::optional<std::string> lookup_error;
    bool scanning = false;
    int scans_started = 0;
    int list_calls = 0;
    BleScanFilter last_filter;

    runtime::Task<Result<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() override;
    runtime::Task<Status> start_scan(BleScanFilter filter) override;
    runtime::Task<Status> stop_scan() override;
    runtime::Task<Result<BleAdapterEventQueue::Receiver>> events() override;
    runtime::Task<Result<std::shared_ptr<BlePeripheral>>> peripheral(BleAddress id) override;

  private:
    void see_advertisers();
    void cancel_timers();
    runtime::Clock& clock_;
    std::vector<std::shared_ptr<BlePeripheral>> known_;
    std::vector<std::pair<std::shared_ptr<BlePeripheral>, runtime::TimePoint>> advertising_;
    std::vector<BleAdapterEventQueue::Sender> event_streams_;
    std::vector<runtime::TimerId> timers_;
};

class FakeBleCentral final : public BleCentral {
  public:
    explicit FakeBleCentral(runtime::Clock& clock) : clock_(clock) {}
    std::vector<std::shared_ptr<BleAdapter>> adapter_list;
    std::optional<std::string> error;
    runtime::Duration delay{};  // each listing takes this long on the test clock
    int calls = 0;

    runtime::Task<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override;

  private:
    runtime::Clock& clock_;
};

}  // namespace vantrel::platform
