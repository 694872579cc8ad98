// The UDisks2 mounter against a private bus with a stand-in disk service.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "platform/drive_mount.h"

namespace vantrel::platform {
namespace {

// The order of the interfaces matters: the constructor registers index 0 at the manager's path and
// index 1 at the block device's.
constexpr const char* kUdisksXml = R"(<node>
  <interface name="org.freedesktop.UDisks2.Manager">
    <method name="ResolveDevice">
      <arg type="a{sv}" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="ao" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.UDisks2.Filesystem">
    <method name="Mount"><arg type="a{sv}" direction="in"/><arg type="s" direction="out"/></method>
    <property name="MountPoints" type="aay" access="read"/>
  </interface>
</node>)";

// The disk service on the test bus: one block device, /dev/sdb1, whose mount answers as told.
struct FakeUdisks {
    std::string mount_error;  // a D-Bus error name, or empty for success
    // Device paths in the order they were asked for, with an empty string for a request that
    // carried no path.
    std::vector<std::string> resolved;
    // Counts Mount calls, including those answered with an error.
    int mounts = 0;

    explicit FakeUdisks(const char* address) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        info_ = g_dbus_node_info_new_for_xml(kUdisksXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<FakeUdisks*>(self)->on_call(method, parameters, invocation);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                gpointer) -> GVariant* {
                // MountPoints is the one property described, so its name needn't be checked. The
                // folder is reported whatever Mount answers, which is what lets the AlreadyMounted
                // case still end with a path. The -1 makes GLib count up to the closing null.
                const gchar* points[] = {"/media/u/RAK4631", nullptr};
                return g_variant_new_bytestring_array(points, -1);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/UDisks2/Manager",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_connection_register_object(bus_, "/org/freedesktop/UDisks2/block_devices/sdb1",
                                          info_->interfaces[1], &vtable, this, nullptr, nullptr);
        // The name is requested last, when both objects are in place, so a client that sees the
        // service can use it at once.
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.UDisks2", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
    }
    ~FakeUdisks() {
        // Closing the connection makes the bus give up the name, so a later test can count on the
        // service being absent.
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_dbus_node_info_unref(info_);
    }

    void on_call(const std::string& method, GVariant* parameters,
                 GDBusMethodInvocation* invocation) {
        if (method == "ResolveDevice") {
            GVariant* spec = g_variant_get_child_value(parameters, 0);
            const gchar* path = nullptr;
            // `path` points into `spec`, so `spec` may be released only after the last use of it.
            // It stays null if the key is missing or isn't a string.
            g_variant_lookup(spec, "path", "&s", &path);
            resolved.emplace_back(path ? path : "");
            const bool known = path && std::string(path) == "/dev/sdb1";
            const gchar* objects[] = {"/org/freedesktop/UDisks2/block_devices/sdb1", nullptr};
            // An unknown device gets a successful reply with an empty list, not an error: length 0
            // instead of 1 leaves the object path out.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ao)", g_variant_new_objv(objects, known ? 1 : 0)));
            g_variant_unref(spec);
            return;
        }
        // Mount is the only other method described, so whatever gets here is a Mount call.
        ++mounts;
        if (mount_error.empty())
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(s)", "/media/u/RAK4631"));
        else
            g_dbus_method_invocation_return_dbus_error(invocation, mount_error.c_str(), "no");
    }

  private:
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
};

class UdisksMountTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    // Mounts on another thread while this one serves the stand-in's calls.
    Result<std::string> mount(const std::string& device) {
        auto mounter = udisks_mounter(std::string(g_test_dbus_get_bus_address(bus_)));
        auto job = std::async(std::launch::async, [&] { return mounter->mount(device); });
        // The iteration must not block: the job's end doesn't wake the main context, so a blocking
        // one could sleep on after the result is ready.
        while (job.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            g_main_context_iteration(nullptr, FALSE);
        return job.get();
    }

    static inline GTestDBus* bus_ = nullptr;
};

TEST_F(UdisksMountTest, AnswersTheMountFolderOrAClearText) {
    const struct {
        std::string device;
        std::string mount_error;
        std::string answer;
    } cases[] = {
        {"/dev/sdb1", "", "ok /media/u/RAK4631"},
        {"/dev/sdb1", "org.freedesktop.UDisks2.Error.AlreadyMounted", "ok /media/u/RAK4631"},
        {"/dev/sdb1", "org.freedesktop.UDisks2.Error.NotAuthorized",
         "err Mounting the drive /dev/sdb1 wasn't allowed."},
        {"/dev/sdb1", "org.freedesktop.UDisks2.Error.Failed",
         "err The drive /dev/sdb1 couldn't be mounted."},
        {"/dev/sdz9", "", "err The system's disk service doesn't know the drive /dev/sdz9."},
    };
    FakeUdisks udisks(g_test_dbus_get_bus_address(bus_));
    for (const auto& c : cases) {
        // Set between mounts and read by on_call, which runs on this same thread inside mount(),
        // so no lock is needed.
        udisks.mount_error = c.mount_error;
        auto r = mount(c.device);
        // Success and failure are folded into one string, so a row fails as well when the right
        // text comes from the wrong outcome.
        EXPECT_EQ(r ? "ok " + *r : "err " + r.message(), c.answer) << c.device << c.mount_error;
        EXPECT_EQ(udisks.resolved.back(), c.device);
    }
    // Five rows but four mounts: /dev/sdz9 resolves to no object, so the mounter must stop before
    // calling Mount.
    EXPECT_EQ(udisks.mounts, 4);
}

TEST_F(UdisksMountTest, WithoutTheDiskServiceSaysSo) {
    // Here the bus runs but nobody owns the service's name; further down the bus itself can't be
    // reached. Both must give the same text.
    auto r = mount("/dev/sdb1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), kNoDiskServiceText);
    auto nowhere =
        udisks_mounter(std::string("unix:path=/nonexistent/vantrel-bus"))->mount("/dev/sdb1");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.message(), kNoDiskServiceText);
}

}  // namespace
}  // namespace vantrel::platform
