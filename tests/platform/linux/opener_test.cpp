// The desktop opener against a private session bus with a stand-in file manager, and with no
// default handlers installed (an empty data folder), so nothing outside the test is launched.
#include "platform/opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

// GDBus checks incoming calls against this description before the handler runs, so the handler can
// unpack an array of strings and a string without testing the types. The constructor registers the
// interface by its index, 0.
constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// Runs the calling thread's main context until `ready` holds, for at most ten seconds.
template <class F>
bool iterate_until(F ready) {
    // The timer writes to this local through a pointer, so the source must be gone before the
    // function returns.
    bool expired = false;
    const guint guard = g_timeout_add_seconds(
        10,
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            // The timer also serves to wake the blocking iteration below; without it, a loop with
            // no events would never look at `expired` again.
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!ready() && !expired) g_main_context_iteration(nullptr, TRUE);
    // A timer that has fired has already removed itself, and removing its id a second time would
    // make GLib complain.
    if (!expired) g_source_remove(guard);
    return ready();
}

// The file manager on the test bus: it records each ShowItems call and answers when told.
class FakeFileManager {
  public:
    explicit FakeFileManager(const char* address) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
        // The table is shared by all instances; the `this` given at registration comes back as
        // `self` and tells them apart.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* fm = static_cast<FakeFileManager*>(self);
                const gchar** uris = nullptr;
                // The ^a&s format allocates just the array, while the strings still belong to
                // `parameters`. That is why each one is copied into `shown` and a plain g_free is
                // enough. The null skips the second argument.
                g_variant_get(parameters, "(^a&ss)", &uris, nullptr);
                for (const gchar** u = uris; u && *u; ++u) fm->shown.emplace_back(*u);
                g_free(uris);
                // The call is left unanswered here, so a test can look at the state in between and
                // then choose the reply.
                fm->waiting = invocation;
            },
            nullptr,
            nullptr,
            {}};
        // The object is registered before the name is requested, so a caller that finds the name
        // also finds the object. Its calls are dispatched from the main context, which means they
        // arrive only while iterate_until runs.
        g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
    }
    ~FakeFileManager() { g_object_unref(bus_); }

    void answer_ok() {
        // Replying hands the invocation over to GDBus, so the pointer is cleared in the same step
        // and can't be answered twice. The null value stands for an empty reply, as ShowItems has
        // no out arguments.
        g_dbus_method_invocation_return_value(std::exchange(waiting, nullptr), nullptr);
    }
    void answer_error() {
        g_dbus_method_invocation_return_dbus_error(std::exchange(waiting, nullptr),
                                                   "org.freedesktop.DBus.Error.Failed", "no");
    }

    std::vector<std::string> shown;
    // Null until a ShowItems call has arrived, and again once it is answered; the tests wait on
    // it.
    GDBusMethodInvocation* waiting = nullptr;

  private:
    GDBusConnection* bus_ = nullptr;
};

class OpenerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "opener-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_ = new std::filesystem::path(pattern);
        // No desktop files: no default handler, so a launch fails instead of starting a program.
        setenv("XDG_DATA_HOME", data_->c_str(), 1);
        setenv("XDG_DATA_DIRS", data_->c_str(), 1);
        setenv("XDG_CONFIG_HOME", data_->c_str(), 1);
        setenv("XDG_CONFIG_DIRS", data_->c_str(), 1);
        // Bringing the test bus up also points the session bus address in the environment at it,
        // so the opener reaches this bus without being told.
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        std::filesystem::remove_all(*data_);
        delete data_;
    }

    void reveal(const std::filesystem::path& path) {
        // The callback may run during this call or later from the main loop. It writes to the
        // fixture, so a test that expects a late answer has to wait for `done` before it ends.
        desktop_opener()->reveal_item(path, [this](Status s) { done = std::move(s); });
    }

    static inline GTestDBus* bus_ = nullptr;
    static inline std::filesystem::path* data_ = nullptr;
    // Empty means no answer yet, which is different from an answer that holds a failure.
    std::optional<Status> done;
};

// These checks need no bus, hence no fixture. The upper-case HTTP row pins that the scheme is
// compared without regard to case.
TEST(OpenerChecks, OnlyMailTelAndWebAddressesOpen) {
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://meshtastic.example/docs", true},
        {"HTTP://x", true},
        {"mailto:a@b.example", true},
        {"tel:+4912345", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vantrel://localhost/", false},
        {"no scheme", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto outcome = check_openable_url(c.url);
        EXPECT_EQ(outcome.ok(), c.opens) << c.url;
        if (!c.opens) {
            EXPECT_EQ(outcome.message(),
                      "Only mailto:, tel:, http: and https: addresses can be opened.");
        }
    }
    EXPECT_EQ(check_revealable_path("notes/a.txt").message(),
              "The file to show must be given with its full path.");
    EXPECT_TRUE(check_revealable_path("/home/u/a.txt"));
    // The length is given because a plain literal would end at the NUL and leave /home/u/nul.txt,
    // a valid full path. It counts 15 characters, the NUL and the 4 of .png, 20 in all.
    EXPECT_EQ(check_revealable_path(std::string("/home/u/nul.txt\0.png", 20)).message(),
              "The file to show can't have a NUL character in its name.");
}

TEST_F(OpenerTest, RefusalsAnswerAtOnce) {
    desktop_opener()->open_url("file:///etc/passwd", [this](Status s) { done = std::move(s); });
    // The main loop hasn't been run, so the answer must have come from within the call itself.
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->message(), "Only mailto:, tel:, http: and https: addresses can be opened.");
    done.reset();
    reveal("relative/a.txt");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->message(), "The file to show must be given with its full path.");
}

// The file manager may take its time; the calling thread's loop goes on meanwhile.
TEST_F(OpenerTest, RevealDoesNotWaitForTheFileManager) {
    FakeFileManager fm(g_test_dbus_get_bus_address(bus_));
    reveal("/home/u/backups/radio.vbak");
    EXPECT_FALSE(done.has_value());
    ASSERT_TRUE(iterate_until([&] { return fm.waiting != nullptr; }));
    EXPECT_EQ(fm.shown, std::vector<std::string>{"file:///home/u/backups/radio.vbak"});
    // The call has reached the file manager by now, but it hasn't replied, so the result must
    // still be open.
    EXPECT_FALSE(done.has_value());
    fm.answer_ok();
    ASSERT_TRUE(iterate_until([&] { return done.has_value(); }));
    EXPECT_TRUE(*done) << done->message();
}

TEST_F(OpenerTest, RevealOpensTheFolderWhenTheFileManagerFails) {
    FakeFileManager fm(g_test_dbus_get_bus_address(bus_));
    reveal("/home/u/backups/radio.vbak");
    ASSERT_TRUE(iterate_until([&] { return fm.waiting != nullptr; }));
    // The error reply is what sends the opener on to its second way, opening the folder.
    fm.answer_error();
    ASSERT_TRUE(iterate_until([&] { return done.has_value(); }));
    // With no handler for folders the fallback fails too, and says so.
    EXPECT_EQ(done->message().rfind("The folder could not be shown: ", 0), 0u) << done->message();
}

TEST_F(OpenerTest, RevealWithoutAFileManagerOpensTheFolder) {
    reveal("/home/u/backups/radio.vbak");
    ASSERT_TRUE(iterate_until([&] { return done.has_value(); }));
    // Finding the text at position 0 makes this a prefix test; what follows it is left open and
    // printed on failure.
    EXPECT_EQ(done->message().rfind("The folder could not be shown: ", 0), 0u) << done->message();
}

}  // namespace
}  // namespace vantrel::platform
