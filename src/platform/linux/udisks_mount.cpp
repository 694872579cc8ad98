// The mounter on Linux: the UDisks2 disk service over D-Bus (GIO's GDBus). No shell and no
// command line: the block device travels as a D-Bus string and UDisks2 checks who may mount.
#include <gio/gio.h>

#include <memory>

#include "log/log.h"
#include "platform/drive_mount.h"

namespace vantrel::platform {

namespace {

const log::Target udisks_mount_log{"vantrel_zozi_lib::app"};

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
// For calls that only look something up and ask the user nothing.
constexpr int kUdisksCallTimeoutMs = 10000;
// Mounting may wait for the user to answer the desktop's password prompt.
constexpr int kMountTimeoutMs = 120000;

// These deleters let unique_ptr release GLib objects. It doesn't call a deleter on null, so an
// error or reply that was never set needs no special case.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// GDBus gives null for an error that didn't come from the remote side, and the result is then
// empty and matches none of the UDisks2 names. The returned string is allocated, so it is copied
// and freed here.
std::string remote_name(const GError* e) {
    char* name = g_dbus_error_get_remote_error(e);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// The bus reports a missing service in different ways, depending on whether the name is unknown,
// has no owner or couldn't be started on demand.
bool service_missing(const GError* e) {
    return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND);
}

// Holds either a reply or an error, so callers test `error` before they touch `reply`.
struct Call {
    VariantPtr reply;
    ErrorPtr error;
};

// Blocks the calling thread until the answer or the timeout. A floating `args` is consumed by the
// call, so callers don't release it. GDBus checks the reply against `reply_type` and turns a
// mismatch into an error, which is why callers can unpack the reply without checking its outer
// type.
Call call(GDBusConnection* bus, const char* object, const char* interface, const char* method,
          GVariant* args, const char* reply_type, int timeout_ms,
          GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kService, object, interface, method, args,
                                    G_VARIANT_TYPE(reply_type), flags, timeout_ms, nullptr, &error);
    return Call{VariantPtr(reply), ErrorPtr(error)};
}

// Returns a floating reference, which the "@a{sv}" in the callers' format strings takes over.
GVariant* empty_options() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

Result<std::string> first_mount_point(GDBusConnection* bus, const std::string& object,
                                      const std::string& device) {
    auto got = call(bus, object.c_str(), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kFilesystem, "MountPoints"), "(v)", kUdisksCallTimeoutMs);
    if (got.error)
        return fail("The drive " + device + " is mounted, but its folder couldn't be read.",
                    got.error->message);
    GVariant* boxed = nullptr;
    g_variant_get(got.reply.get(), "(v)", &boxed);
    VariantPtr points(boxed);
    // The "(v)" reply type says nothing about what is inside the variant, so the inner type is
    // checked here. MountPoints is an array of byte strings, as a path need not be valid UTF-8,
    // and the first one is reported.
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("aay")) && g_variant_n_children(boxed) > 0) {
        VariantPtr first(g_variant_get_child_value(boxed, 0));
        return std::string(g_variant_get_bytestring(first.get()));
    }
    return fail("The drive " + device + " is mounted, but its folder couldn't be read.",
                "no mount points");
}

class UdisksMounter final : public DriveMounter {
  public:
    explicit UdisksMounter(std::optional<std::string> address) : address_(std::move(address)) {}

    Result<std::string> mount(const std::string& device) override {
        GError* error = nullptr;
        // With an address, a private connection is made, and both flags are needed for it to log
        // in and register with a message bus. Without one, the shared system bus is used, and
        // BusPtr drops only this reference to it.
        BusPtr bus(address_
                       ? g_dbus_connection_new_for_address_sync(
                             address_->c_str(),
                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                             nullptr, nullptr, &error)
                       : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
        // Must come after the connection attempt, which is what fills `error`.
        ErrorPtr bus_error(error);
        if (!bus) return fail(kNoDiskServiceText, bus_error ? bus_error->message : "");

        // ResolveDevice turns the device path into the D-Bus object that Mount is called on. The
        // builder is used up by g_variant_new below, so it isn't cleared separately.
        GVariantBuilder spec;
        g_variant_builder_init(&spec, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&spec, "{sv}", "path", g_variant_new_string(device.c_str()));
        auto resolved =
            call(bus.get(), "/org/freedesktop/UDisks2/Manager", "org.freedesktop.UDisks2.Manager",
                 "ResolveDevice", g_variant_new("(a{sv}@a{sv})", &spec, empty_options()), "(ao)",
                 kUdisksCallTimeoutMs);
        if (resolved.error) {
            // This is the first call that needs the service itself, so its absence shows here even
            // though the bus connection succeeded.
            if (service_missing(resolved.error.get()))
                return fail(kNoDiskServiceText, resolved.error->message);
            return fail("The system's disk service couldn't find the drive " + device + ".",
                        resolved.error->message);
        }
        // The reply is a tuple around one array: child 0 is the array, and its first entry is the
        // object used. An empty array means that no device matched.
        VariantPtr objects(g_variant_get_child_value(resolved.reply.get(), 0));
        if (g_variant_n_children(objects.get()) == 0)
            return fail("The system's disk service doesn't know the drive " + device + ".");
        VariantPtr first(g_variant_get_child_value(objects.get(), 0));
        const std::string object = g_variant_get_string(first.get(), nullptr);

        // The flag allows the service to ask the user for authorization, hence the longer timeout.
        auto mounted = call(bus.get(), object.c_str(), kFilesystem, "Mount",
                            g_variant_new("(@a{sv})", empty_options()), "(s)", kMountTimeoutMs,
                            G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION);
        if (mounted.error) {
            const std::string name = remote_name(mounted.error.get());
            // A drive that is already mounted counts as success; the caller gets its present
            // folder.
            if (name == "org.freedesktop.UDisks2.Error.AlreadyMounted")
                return first_mount_point(bus.get(), object, device);
            if (name == "org.freedesktop.UDisks2.Error.NotAuthorized" ||
                name == "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed")
                return fail("Mounting the drive " + device + " wasn't allowed.",
                            mounted.error->message);
            return fail("The drive " + device + " couldn't be mounted.", mounted.error->message);
        }
        const gchar* folder = nullptr;
        // "&s" borrows the text from the reply, so it is valid only while `mounted` lives; the
        // return copies it.
        g_variant_get(mounted.reply.get(), "(&s)", &folder);
        udisks_mount_log.info("mounted {} on {}", device, folder);
        return std::string(folder);
    }

  private:
    std::optional<std::string> address_;
};

}  // namespace

std::shared_ptr<DriveMounter> udisks_mounter(std::optional<std::string> bus_address) {
    return std::make_shared<UdisksMounter>(std::move(bus_address));
}

}  // namespace vantrel::platform
