// The Bluetooth LE central over BlueZ's D-Bus interface. All D-Bus work runs on one thread
// with its own GLib main context; each call's completion resolves a one-shot that the waiting
// coroutine resumes from on its own executor. BlueZ drops temporary devices after a while and
// clears their signal strength when discovery stops, so we keep our own registry of every
// device seen in this run, with the last signal strength reported.
#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "platform/ble_central.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace vantrel::platform {

namespace {

const vantrel::log::Target bluez_central_log{"vantrel_zozi_lib::bluez"};

constexpr const char* kBluez = "org.bluez";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
// In milliseconds. It applies to every BlueZ method call made here, Connect included; when it runs
// out, GLib ends the call with an error, which reaches the caller as text.
constexpr int kBluezCallTimeoutMs = 30'000;

using VariantPtr = std::shared_ptr<GVariant>;
// Takes over one reference the caller owns and releases it with the last copy. A null value is
// allowed and tests false, which is how the lookups below tell that an interface is absent. A
// floating value must be sunk first, as call() does for its parameters.
VariantPtr adopt(GVariant* v) {
    return VariantPtr(v, [](GVariant* p) {
        if (p) g_variant_unref(p);
    });
}

// Needs a non-null error, which stays the caller's to free. The name has to be read before
// stripping, which cuts it from the message: "GDBus.Error:org.bluez.Error.Failed: Busy" becomes
// "Busy".
std::string error_text(GError* error) {
    if (g_dbus_error_is_remote_error(error)) {
        char* remote = g_dbus_error_get_remote_error(error);
        const std::string name = remote ? remote : "";
        g_free(remote);
        if (name == "org.freedesktop.DBus.Error.ServiceUnknown")
            return "Bluetooth isn't available on this computer: the BlueZ service is not running";
        g_dbus_error_strip_remote_error(error);
    }
    return error->message;
}

// What the registry holds of one Device1 object, built up by update_device() from full listings
// and partial change signals. Optional fields stay empty until BlueZ has reported them.
struct DeviceInfo {
    std::string adapter_path;
    BleAddress address;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    std::vector<BleUuid> uuids;
    bool connected = false;
    bool services_resolved = false;
};

// Gives nothing when the key is missing or holds another type. The text is copied, since the
// looked-up pointer belongs to `dict`.
std::optional<std::string> lookup_string(GVariant* dict, const char* key) {
    const char* s = nullptr;
    if (g_variant_lookup(dict, key, "&s", &s) && s) return std::string(s);
    return std::nullopt;
}

// Merges a property dictionary into `d`. A change signal carries just the properties that changed,
// so a missing key must leave its field alone.
void update_device(DeviceInfo& d, GVariant* props) {
    if (auto path = [&]() -> std::optional<std::string> {
            const char* p = nullptr;
            if (g_variant_lookup(props, "Adapter", "&o", &p) && p) return std::string(p);
            return std::nullopt;
        }())
        d.adapter_path = *path;
    if (auto a = lookup_string(props, "Address"))
        if (auto parsed = BleAddress::parse(*a)) d.address = *parsed;
    if (auto n = lookup_string(props, "Name")) d.name = *n;
    gint16 rssi = 0;
    if (g_variant_lookup(props, "RSSI", "n", &rssi)) d.rssi = rssi;  // kept when BlueZ clears it
    gboolean b = FALSE;
    if (g_variant_lookup(props, "Connected", "b", &b)) d.connected = b;
    if (g_variant_lookup(props, "ServicesResolved", "b", &b)) d.services_resolved = b;
    GVariantIter* iter = nullptr;
    if (g_variant_lookup(props, "UUIDs", "as", &iter)) {
        // The property holds the whole list each time, so it replaces the old one; entries that
        // don't parse are left out.
        d.uuids.clear();
        const char* u = nullptr;
        while (g_variant_iter_next(iter, "&s", &u))
            if (auto parsed = BleUuid::parse(u)) d.uuids.push_back(*parsed);
        g_variant_iter_free(iter);
    }
}

// Folds BlueZ's flag names into the property bits of a GATT characteristic: "read" and "notify"
// give 0x02 | 0x10 = 0x12. Names not in the table add nothing, and a missing list gives 0.
std::uint8_t flags_to_properties(GVariant* props) {
    static const std::pair<const char*, std::uint8_t> kFlags[] = {
        {"broadcast", 0x01},
        {"read", 0x02},
        {"write-without-response", 0x04},
        {"write", 0x08},
        {"notify", 0x10},
        {"indicate", 0x20},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80}};
    std::uint8_t out = 0;
    GVariantIter* iter = nullptr;
    if (!g_variant_lookup(props, "Flags", "as", &iter)) return out;
    const char* f = nullptr;
    while (g_variant_iter_next(iter, "&s", &f))
        for (const auto& [name, bit] : kFlags)
            if (std::string_view(f) == name) out |= bit;
    g_variant_iter_free(iter);
    return out;
}

// One connection, one thread and the registry behind all adapters and peripherals of a central.
// Coroutines send requests through call() and read copies from the registry; the signal handlers
// and refresh() fill it. Work that touches the connection has to go through invoke(), and registry
// access needs `mutex_`. Device entries are updated but not removed, so a device BlueZ has dropped
// can still be looked up.
class Bus : public std::enable_shared_from_this<Bus> {
  public:
    Bus() {
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        thread_ = std::thread([this] {
            // GDBus delivers completions and signals to the context that is the thread's default
            // when a call or subscription is made, so this must be in place before the loop runs
            // any queued work.
            g_main_context_push_thread_default(ctx_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(ctx_);
        });
    }
    ~Bus() {
        // Both steps run on the D-Bus thread. The subscriptions carry a bare `this` and must go
        // before the object does. Quitting from inside the loop also means the request can't come
        // before the loop has started, when it would have no effect.
        invoke([this] {
            if (conn_) {
                for (auto id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_, id);
                g_object_unref(conn_);
                conn_ = nullptr;
            }
            g_main_loop_quit(loop_);
        });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }

    // Runs `fn` on the D-Bus thread.
    void invoke(std::function<void()> fn) {
        // GLib owns the copy from here and frees it through the destroy notify.
        auto heap = std::make_unique<std::function<void()>>(std::move(fn));
        // Called from another thread, this queues the function for the loop; called on the D-Bus
        // thread, it runs at once. Functions queued by one thread run in order, as they share a
        // priority.
        g_main_context_invoke_full(
            ctx_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            heap.release(),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // Connects to the system bus on first use (and again after a failure).
    Status ensure_connected() {
        // The caller's thread waits here for the D-Bus thread. That wait is also what allows the
        // function to hold `done` by reference.
        std::promise<std::optional<std::string>> done;
        auto result = done.get_future();
        invoke([this, &done] {
            if (conn_) return done.set_value(std::nullopt);
            GError* error = nullptr;
            conn_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
            if (!conn_) {
                std::string text = error ? error->message : "unknown error";
                if (error) g_error_free(error);
                return done.set_value(text);
            }
            // Watching starts before the first method call goes out, so a device that appears
            // around the first listing is not lost between the two.
            subscribe_signals();
            done.set_value(std::nullopt);
        });
        if (auto error = result.get())
            return fail(
                fmt::format("Bluetooth isn't available on this computer: the system message "
                            "bus can't be reached ({}).",
                            *error));
        return {};
    }

    runtime::Task<Result<VariantPtr>> call(std::string path, std::string iface, std::string method,
                                           GVariant* params, const char* reply_type = nullptr) {
        // A fresh GVariant is floating. Sinking it gives us a real reference that `args` releases
        // on every way out, including a failed connect, and GLib then takes its own for the
        // message instead of consuming ours. Null stands for a method without arguments.
        if (params) g_variant_ref_sink(params);
        auto args = adopt(params);
        VANTREL_CO_TRY(ensure_connected());
        using Sender = runtime::OneShot<Result<VariantPtr>>::Sender;
        auto [tx, rx] = runtime::OneShot<Result<VariantPtr>>::create();
        // Shared only to fit in the copyable function; a sender dropped unsent (the call never
        // made) tells the waiting side that no answer comes.
        auto pending = std::make_shared<Sender>(std::move(tx));
        // Captured by value, because the function runs on the other thread while this coroutine
        // goes on to wait. ensure_connected() has succeeded by now, so `conn_` is set.
        invoke([this, path, iface, method, args, reply_type, pending] {
            auto sender = std::make_unique<Sender>(std::move(*pending));
            // The call's user data owns the sender until the completion takes it back.
            g_dbus_connection_call(
                conn_, kBluez, path.c_str(), iface.c_str(), method.c_str(), args.get(),
                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                kBluezCallTimeoutMs, nullptr,
                [](GObject* source, GAsyncResult* res, gpointer data) {
                    const std::unique_ptr<Sender> sender(static_cast<Sender*>(data));
                    GError* error = nullptr;
                    GVariant* reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                    // A reply of a type other than `reply_type` arrives as an error, so callers
                    // can unpack with a fixed format.
                    if (reply) {
                        sender->send(adopt(reply));
                    } else {
                        sender->send(fail(error_text(error)));
                        g_error_free(error);
                    }
                },
                sender.release());
        });
        auto reply = co_await rx.get();
        if (!reply) co_return fail("The Bluetooth service did not answer.");
        co_return std::move(*reply);
    }

    // Reads every BlueZ object into the registry; returns the adapters' paths in order.
    runtime::Task<Result<std::vector<std::string>>> refresh() {
        VANTREL_CO_TRY_ASSIGN(
            reply, co_await call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                 nullptr, "(a{oa{sa{sv}}})"));
        std::vector<std::string> adapters;
        GVariantIter* objects = nullptr;
        g_variant_get(reply.get(), "(a{oa{sa{sv}}})", &objects);
        const char* path = nullptr;
        GVariant* ifaces = nullptr;
        std::lock_guard lock(mutex_);
        // `path` points into the reply, while `ifaces` is a new reference in each round and is
        // released at the end of it.
        while (g_variant_iter_next(objects, "{&o@a{sa{sv}}}", &path, &ifaces)) {
            if (auto a = adopt(g_variant_lookup_value(ifaces, kAdapter, nullptr)))
                adapters.push_back(path);
            if (auto d = adopt(g_variant_lookup_value(ifaces, kDevice, nullptr)))
                update_device(devices_[path], d.get());
            if (auto c = adopt(g_variant_lookup_value(ifaces, kCharacteristic, nullptr))) {
                if (auto u = lookup_string(c.get(), "UUID"))
                    if (auto parsed = BleUuid::parse(*u))
                        characteristics_[path] = {*parsed, flags_to_properties(c.get())};
            }
            g_variant_unref(ifaces);
        }
        g_variant_iter_free(objects);
        // Sorted as text, so hci0 comes before hci1 but hci10 before hci2.
        std::sort(adapters.begin(), adapters.end());
        co_return adapters;
    }

    std::vector<std::string> devices_of(const std::string& adapter) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [path, d] : devices_)
            if (d.adapter_path == adapter) out.push_back(path);
        return out;
    }
    // Gives a copy, so the caller can use it without the lock while signals go on changing the
    // entry.
    std::optional<DeviceInfo> device(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(path);
        if (it == devices_.end()) return std::nullopt;
        return it->second;
    }
    // The characteristics below a device, in object-path order (services, then characteristics).
    std::vector<std::pair<std::string, BleCharacteristic>> characteristics_of(
        const std::string& dev) {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, BleCharacteristic>> out;
        // The added slash keeps a device path from matching a longer one that merely begins with
        // it, such as dev_1 and dev_10.
        for (const auto& [path, c] : characteristics_)
            if (path.starts_with(dev + "/")) out.emplace_back(path, c);
        return out;
    }
    // Receives values from now on; earlier ones are not kept. Open it while the device is
    // connected, because on_properties_changed() drops the device's streams at any device update
    // that leaves it disconnected.
    BleNotificationQueue::Receiver open_stream(const std::string& dev) {
        auto [tx, rx] = BleNotificationQueue::create();
        std::lock_guard lock(mutex_);
        streams_[dev].push_back(std::move(tx));
        return std::move(rx);
    }
    // Events are not stored for streams opened later, so open one before start_scan() to hear of
    // the first devices.
    BleAdapterEventQueue::Receiver open_adapter_stream(const std::string& adapter) {
        auto [tx, rx] = BleAdapterEventQueue::create();
        std::lock_guard lock(mutex_);
        adapter_streams_[adapter].push_back(std::move(tx));
        return std::move(rx);
    }
    // The device of `adapter` with that address, by its object path.
    std::optional<std::string> device_path(const std::string& adapter, const BleAddress& id) {
        std::lock_guard lock(mutex_);
        for (const auto& [path, d] : devices_)
            if (d.adapter_path == adapter && d.address == id) return path;
        return std::nullopt;
    }

  private:
    // Runs on the D-Bus thread, from ensure_connected(), so the handlers are called there too. No
    // object path is given, so these signals arrive from all BlueZ objects and the handlers sort
    // them out.
    void subscribe_signals() {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            conn_, kBluez, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", nullptr,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_interfaces_added, this, nullptr));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            conn_, kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_properties_changed, this, nullptr));
    }

    // Takes up devices alone; new characteristics reach the registry through refresh(), which
    // discover_services() calls.
    static void on_interfaces_added(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant* params, gpointer self) {
        auto* bus = static_cast<Bus*>(self);
        const char* path = nullptr;
        GVariant* ifaces = nullptr;
        g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
        if (auto d = adopt(g_variant_lookup_value(ifaces, kDevice, nullptr))) {
            std::lock_guard lock(bus->mutex_);
            auto& info = bus->devices_[path];
            // Must come before announce(), which picks the streams by the adapter path and sends
            // the address, both filled in here.
            update_device(info, d.get());
            bus->announce(info, BleAdapterEventKind::discovered);
        }
        g_variant_unref(ifaces);
    }

    // Under mutex_. Streams whose receiver is gone are dropped.
    void announce(const DeviceInfo& d, BleAdapterEventKind kind) {
        auto it = adapter_streams_.find(d.adapter_path);
        if (it == adapter_streams_.end()) return;
        auto& streams = it->second;
        std::erase_if(streams, [&](const BleAdapterEventQueue::Sender& tx) {
            return !tx.send({kind, d.address});
        });
    }

    // Handles two interfaces: a device change updates the registry and is announced to the
    // adapter's streams, and a characteristic's new "Value" is passed to the device's streams as a
    // notification. Objects not yet in the registry are ignored.
    static void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path,
                                      const gchar*, const gchar*, GVariant* params, gpointer self) {
        auto* bus = static_cast<Bus*>(self);
        const char* iface = nullptr;
        GVariant* changed = nullptr;
        g_variant_get(params, "(&s@a{sv}as)", &iface, &changed, nullptr);
        auto changed_ref = adopt(changed);
        const std::string_view which(iface);
        std::lock_guard lock(bus->mutex_);
        if (which == kDevice) {
            auto it = bus->devices_.find(path);
            if (it == bus->devices_.end()) return;
            update_device(it->second, changed);
            // Any device update while disconnected gets here, a signal strength change included.
            // Erasing the senders is what tells the readers.
            if (!it->second.connected) bus->streams_.erase(path);  // the streams end
            bus->announce(it->second, BleAdapterEventKind::updated);
        } else if (which == kCharacteristic) {
            auto c = bus->characteristics_.find(path);
            if (c == bus->characteristics_.end()) return;
            // Other properties of a characteristic change as well, such as "Notifying"; without
            // "Value" there is nothing to pass on.
            GVariant* value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE("ay"));
            if (!value) return;
            gsize n = 0;
            const auto* data = static_cast<const std::uint8_t*>(
                g_variant_get_fixed_array(value, &n, sizeof(std::uint8_t)));
            BleBytes bytes(data, data + n);
            g_variant_unref(value);
            const std::string p(path);
            // A characteristic lies below its service: /org/bluez/hci0/dev_X/service000a/char000b
            // gives /org/bluez/hci0/dev_X, the key of `streams_`.
            const std::string dev = p.substr(0, p.find("/service"));
            if (auto s = bus->streams_.find(dev); s != bus->streams_.end())
                for (const auto& tx : s->second) tx.send({c->second.uuid, bytes});
        }
    }

    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    GDBusConnection* conn_ = nullptr;  // used on the D-Bus thread only
    std::vector<guint> subscriptions_;

    std::mutex mutex_;  // guards the registry and the streams; never held across a wait
    // Keyed by object path. Entries stay for the life of the bus object.
    std::map<std::string, DeviceInfo> devices_;
    std::map<std::string, BleCharacteristic> characteristics_;
    // Keyed by device path; a device's whole list goes when an update shows it disconnected.
    std::map<std::string, std::vector<BleNotificationQueue::Sender>> streams_;
    std::map<std::string, std::vector<BleAdapterEventQueue::Sender>> adapter_streams_;
};

// A null builder stands for an empty dictionary. The result is floating, and call() takes it over.
GVariant* empty_options() {
    return g_variant_new("(a{sv})", nullptr);
}

// A device as seen through its object path. Beyond path and address it holds only the
// characteristics found by the last discover_services(); properties() reads the registry, and the
// other operations go to BlueZ.
class BluezPeripheral final : public BlePeripheral {
  public:
    BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, BleAddress address)
        : bus_(std::move(bus)), path_(std::move(path)), address_(address) {}

    BleAddress address() const override { return address_; }

    runtime::Task<Result<std::optional<BlePeripheralProperties>>> properties() override {
        auto d = bus_->device(path_);
        if (!d) co_return std::optional<BlePeripheralProperties>{};
        BlePeripheralProperties p;
        p.local_name = d->name;
        p.rssi = d->rssi;
        p.services = d->uuids;
        co_return std::optional<BlePeripheralProperties>(std::move(p));
    }

    // Asks BlueZ rather than the registry, so a change whose signal hasn't been handled yet
    // counts. Get wraps the value in a variant, and anything but a boolean counts as not
    // connected.
    runtime::Task<Result<bool>> is_connected() override {
        VANTREL_CO_TRY_ASSIGN(
            reply, co_await bus_->call(path_, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", kDevice, "Connected"), "(v)"));
        GVariant* v = nullptr;
        g_variant_get(reply.get(), "(v)", &v);
        const bool connected =
            g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
        g_variant_unref(v);
        co_return connected;
    }

    runtime::Task<Status> connect() override {
        VANTREL_CO_TRY(co_await bus_->call(path_, kDevice, "Connect", nullptr));
        co_return Status{};
    }

    runtime::Task<Status> discover_services() override {
        // BlueZ resolves services by itself after connecting; wait for it to say so.
        auto& clock = runtime::shared_runtime().clock();
        // The listing is repeated because it also brings the characteristics into the registry.
        // Resolved is tested before connected, so the wait ends as soon as the services are there.
        // If they resolve 500 ms in, the rounds at about 0, 200 and 400 ms sleep and the one at
        // 600 ms ends the loop.
        for (;;) {
            VANTREL_CO_TRY(co_await bus_->refresh());
            auto d = bus_->device(path_);
            if (!d) co_return fail("The radio is no longer known to the Bluetooth service.");
            if (d->services_resolved) break;
            if (!d->connected)
                co_return fail("The radio disconnected before its services were read.");
            co_await runtime::sleep_for(clock, std::chrono::milliseconds(200));
        }
        auto found = bus_->characteristics_of(path_);
        std::lock_guard lock(mutex_);
        chars_ = std::move(found);
        co_return Status{};
    }

    std::vector<BleCharacteristic> characteristics() const override {
        std::lock_guard lock(mutex_);
        std::vector<BleCharacteristic> out;
        for (const auto& [path, c] : chars_) out.push_back(c);
        return out;
    }

    runtime::Task<Status> subscribe(const BleCharacteristic& c) override {
        auto path = path_of(c);
        if (!path) co_return fail("That characteristic is not known.");
        // After this BlueZ reports values as "Value" changes, which on_properties_changed()
        // forwards. They are dropped while no stream is open, so call notifications() beforehand
        // if the first value matters.
        VANTREL_CO_TRY(co_await bus_->call(*path, kCharacteristic, "StartNotify", nullptr));
        co_return Status{};
    }

    runtime::Task<Result<BleNotificationQueue::Receiver>> notifications() override {
        co_return bus_->open_stream(path_);
    }

    runtime::Task<Result<BleBytes>> read(const BleCharacteristic& c) override {
        auto path = path_of(c);
        if (!path) co_return fail("That characteristic is not known.");
        VANTREL_CO_TRY_ASSIGN(reply, co_await bus_->call(*path, kCharacteristic, "ReadValue",
                                                         empty_options(), "(ay)"));
        // The child is a reference of its own, and the bytes must be copied out before it is
        // released. An empty value gives an empty result.
        GVariant* value = g_variant_get_child_value(reply.get(), 0);
        gsize n = 0;
        const auto* data = static_cast<const std::uint8_t*>(
            g_variant_get_fixed_array(value, &n, sizeof(std::uint8_t)));
        BleBytes out(data, data + n);
        g_variant_unref(value);
        co_return out;
    }

    runtime::Task<Status> write_with_response(const BleCharacteristic& c, BleBytes value) override {
        co_return co_await write(c, std::move(value), "request");
    }

    // BlueZ's write types: "request" waits for the peripheral's acknowledgement, "command"
    // goes without one.
    runtime::Task<Status> write(const BleCharacteristic& c, BleBytes value, const char* type) {
        auto path = path_of(c);
        if (!path) co_return fail("That characteristic is not known.");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string(type));
        // Copies the bytes. The result is floating, and g_variant_new() below takes it over
        // together with the builder's contents.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(),
                                                    sizeof(std::uint8_t));
        VANTREL_CO_TRY(co_await bus_->call(*path, kCharacteristic, "WriteValue",
                                           g_variant_new("(@aya{sv})", bytes, &options)));
        co_return Status{};
    }

    runtime::Task<Status> write_without_response(const BleCharacteristic& c,
                                                 BleBytes value) override {
        co_return co_await write(c, std::move(value), "command");
    }

    runtime::Task<Status> disconnect() override {
        VANTREL_CO_TRY(co_await bus_->call(path_, kDevice, "Disconnect", nullptr));
        co_return Status{};
    }

  private:
    // Translates a characteristic back to its object path, taking the first match in path order.
    // Before discover_services() the list is empty, so reads, writes and subscriptions fail
    // without a D-Bus call.
    std::optional<std::string> path_of(const BleCharacteristic& c) const {
        std::lock_guard lock(mutex_);
        for (const auto& [path, known] : chars_)
            if (known == c) return path;
        return std::nullopt;
    }

    std::shared_ptr<Bus> bus_;
    std::string path_;
    BleAddress address_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, BleCharacteristic>> chars_;
};

// An adapter as seen through its object path. The registry and the event streams belong to the
// shared bus, so another object for the same path sees the same devices; the peripheral objects
// are cached here, for this adapter object.
class BluezAdapter final : public BleAdapter {
  public:
    BluezAdapter(std::shared_ptr<Bus> bus, std::string path)
        : bus_(std::move(bus)), path_(std::move(path)) {}

    runtime::Task<Result<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() override {
        VANTREL_CO_TRY(co_await bus_->refresh());
        std::vector<std::shared_ptr<BlePeripheral>> out;
        for (const auto& path : bus_->devices_of(path_)) out.push_back(object_for(path));
        co_return out;
    }

    runtime::Task<Result<BleAdapterEventQueue::Receiver>> events() override {
        VANTREL_CO_TRY(bus_->ensure_connected());  // the signals are watched from then on
        co_return bus_->open_adapter_stream(path_);
    }

    runtime::Task<Result<std::shared_ptr<BlePeripheral>>> peripheral(BleAddress id) override {
        // The registry comes first, so a device seen in this run costs no D-Bus call; a miss asks
        // BlueZ once before giving up.
        auto path = bus_->device_path(path_, id);
        if (!path) {
            VANTREL_CO_TRY(co_await bus_->refresh());
            path = bus_->device_path(path_, id);
        }
        if (!path) co_return fail("The Bluetooth service doesn't know that device.");
        co_return object_for(*path);
    }

    runtime::Task<Status> start_scan(BleScanFilter wanted) override {
        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        // Without services the filter has no "UUIDs" entry, so devices are reported whatever
        // services they offer.
        if (!wanted.services.empty()) {
            GVariantBuilder uuids;
            g_variant_builder_init(&uuids, G_VARIANT_TYPE("as"));
            for (const auto& u : wanted.services)
                g_variant_builder_add(&uuids, "s", u.text().c_str());
            g_variant_builder_add(&filter, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
        }
        // The filter has to be in place before discovery starts. If setting it fails, no scan is
        // started.
        VANTREL_CO_TRY(co_await bus_->call(path_, kAdapter, "SetDiscoveryFilter",
                                           g_variant_new("(a{sv})", &filter)));
        VANTREL_CO_TRY(co_await bus_->call(path_, kAdapter, "StartDiscovery", nullptr));
        co_return Status{};
    }

    runtime::Task<Status> stop_scan() override {
        VANTREL_CO_TRY(co_await bus_->call(path_, kAdapter, "StopDiscovery", nullptr));
        co_return Status{};
    }

  private:
    // One object per device for the whole run.
    std::shared_ptr<BlePeripheral> object_for(const std::string& path) {
        // Held while bus_->device() takes the bus's own lock. The order is this one first, and the
        // bus never calls back into an adapter.
        std::lock_guard lock(mutex_);
        auto& p = peripherals_[path];
        if (!p) {
            const auto d = bus_->device(path);
            p = std::make_shared<BluezPeripheral>(bus_, path, d ? d->address : BleAddress{});
        }
        return p;
    }

    std::shared_ptr<Bus> bus_;
    std::string path_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<BluezPeripheral>> peripherals_;
};

// Lists adapters and gives each one the same bus, which stays alive, thread included, until the
// last central, adapter or peripheral using it is gone.
class BluezCentral final : public BleCentral {
  public:
    runtime::Task<Result<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override {
        VANTREL_CO_TRY_ASSIGN(paths, co_await bus_->refresh());
        std::vector<std::shared_ptr<BleAdapter>> out;
        for (const auto& p : paths) out.push_back(std::make_shared<BluezAdapter>(bus_, p));
        bluez_central_log.debug("{} Bluetooth adapter(s)", out.size());
        co_return out;
    }

  private:
    std::shared_ptr<Bus> bus_ = std::make_shared<Bus>();
};

}  // namespace

// Starts the D-Bus thread but doesn't contact BlueZ, so a missing service shows up as an error
// from the first adapters() call, not here.
std::shared_ptr<BleCentral> make_bluez_central() {
    return std::make_shared<BluezCentral>();
}

}  // namespace vantrel::platform
