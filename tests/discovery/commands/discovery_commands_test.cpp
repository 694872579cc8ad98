/*
 * Sends commands by name with JSON arguments through app::handle_request and checks the exact text
 * of each reply. The fixture fills a Discovery by hand, so no discovery pass and no real port is
 * involved, and hands it to the app as managed state together with a fake drive mounter. Test and
 * commands share that one Discovery: a test edits its device list before a call, or reads its
 * stored probes afterwards to see what the command did.
 */
#include "discovery/commands/discovery_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "app/fake_shell.h"
#include "discovery/device_json.h"
#include "platform/fake/fake_drive_mounter.h"
#include "runtime/runtime.h"

namespace vantrel::discovery {
namespace {

struct Commands : ::testing::Test {
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    std::shared_ptr<Discovery> d = std::make_shared<Discovery>();
    // The fake answers a mount with the result given here, and its asked() list shows which block
    // devices reached it.
    std::shared_ptr<platform::FakeDriveMounter> mounter =
        std::make_shared<platform::FakeDriveMounter>(std::string("/media/u/RAK4631"));

    Commands() {
        register_discovery_commands(table);
        app->shell = std::make_shared<app::FakeShell>();
        app->executor = runtime::shared_runtime().executor();
        app->states.manage(d);
        // The type is spelled out so that the state is managed as the DriveMounter interface and
        // not as the fake's own class.
        app->states.manage<platform::DriveMounter>(mounter);
        DeviceEntry::Serial port{
            "serial:10c4:ea60:S1@/dev/ttyUSB0", "/dev/ttyUSB0", std::nullopt, std::nullopt,
            {ProbeState::NoAnswer{}},           std::nullopt};
        Uf2Drive listed{"uf2:/media/u/RAK4631", "RAK4631",   "nRF52840-RAK4631", "RAK4631",
                        "/media/u/RAK4631",     "/dev/sdb1", BoardFamily::nrf52};
        // A drive whose block device is unknown: the request with an empty blockDevice below must
        // not match it.
        Uf2Drive no_device{"uf2:E:", "E:", "x", "x", "E:", std::nullopt, BoardFamily::unknown};
        // The order matters to the mount test, which removes the listed drive by its position, 1.
        d->devices = {{port}, {listed}, {no_device}};
        d->probes[port.key] = {ProbeState::NoAnswer{}};
    }

    // "ok <text>" or "err <text>", once the reply has come.
    std::string call(std::string name, Json args) {
        // The command has to reply exactly once: get waits until the reply comes, and a second
        // set_value would throw.
        std::promise<std::string> out;
        auto got = out.get_future();
        app::handle_request(
            table, app,
            app::CommandRequest{std::move(name), std::move(args),
                                app::Reply([&out](Result<std::string> r) {
                                    out.set_value(r ? "ok " + *r : "err " + r.message());
                                })});
        return got.get();
    }
};

// The reply is the same text that devices_to_json writes, and an empty list is an empty array, not
// null.
TEST_F(Commands, ListDevicesAnswersTheWrittenList) {
    EXPECT_EQ(call("list_devices", Json::object()), "ok " + devices_to_json(d->devices));
    d->devices.clear();
    EXPECT_EQ(call("list_devices", Json::object()), "ok []");
}

TEST_F(Commands, ReprobeForgetsOnlyTheNamedKey) {
    // The cases share one Discovery and run in order, so the one that removes the stored probe
    // comes last. The key one character short must leave it alone, which rules out matching by
    // prefix. A key with nothing stored still answers null and is no error.
    const struct {
        Json args;
        std::string answer;
        std::size_t stored_after;
    } cases[] = {
        {Json::object(),
         "err invalid args `key` for command `reprobe_device`: command reprobe_device missing "
         "required key key",
         1},
        {{{"key", 5}},
         "err invalid args `key` for command `reprobe_device`: invalid type: integer `5`, "
         "expected a string",
         1},
        {{{"key", "uf2:/media/u/RAK4631"}}, "ok null", 1},
        {{{"key", "serial:10c4:ea60:S1@/dev/ttyUSB"}}, "ok null", 1},
        {{{"key", "serial:10c4:ea60:S1@/dev/ttyUSB0"}}, "ok null", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("reprobe_device", c.args), c.answer) << c.args;
        EXPECT_EQ(d->probes.size(), c.stored_after) << c.args;
    }
}

// Only the block device of a listed UF2 drive reaches the mounter, byte for byte.
TEST_F(Commands, MountDriveTakesOnlyAListedUf2Drive) {
    const std::string refused = "err Only a UF2 drive from the device list can be mounted.";
    // A missing or null argument fails while the arguments are read, with its own message. The
    // rest are near misses of /dev/sdb1: the whole disk, a trailing space, other letter case, a
    // serial port, the mount path. The accepted one answers the mount path as JSON, hence the
    // quotes.
    const struct {
        Json args;
        std::string answer;
    } cases[] = {
        {Json::object(),
         "err invalid args `blockDevice` for command `mount_drive`: command mount_drive missing "
         "required key blockDevice"},
        {{{"blockDevice", nullptr}},
         "err invalid args `blockDevice` for command `mount_drive`: invalid type: null, "
         "expected a string"},
        {{{"blockDevice", "/dev/sdc1"}}, refused},
        {{{"blockDevice", "/dev/sdb"}}, refused},
        {{{"blockDevice", "/dev/sdb1 "}}, refused},
        {{{"blockDevice", "/dev/SDB1"}}, refused},
        {{{"blockDevice", ""}}, refused},
        {{{"blockDevice", "/dev/ttyUSB0"}}, refused},
        {{{"blockDevice", "/media/u/RAK4631"}}, refused},
        {{{"blockDevice", "/dev/sdb1"}}, R"(ok "/media/u/RAK4631")"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("mount_drive", c.args), c.answer) << c.args;
    // Ten requests, one mount: the refused ones must be turned away before the mounter is called.
    EXPECT_EQ(mounter->asked(), std::vector<std::string>{"/dev/sdb1"});

    // A drive that has gone from the list since is refused too.
    d->devices.erase(d->devices.begin() + 1);
    EXPECT_EQ(call("mount_drive", {{"blockDevice", "/dev/sdb1"}}), refused);
    // Still the one earlier call, so the list is consulted anew for each request.
    EXPECT_EQ(mounter->asked().size(), 1u);
}

// Builds a second app because the fixture's app already manages a mounter that succeeds. The
// Discovery is the same, so /dev/sdb1 is still listed and the request gets as far as the mounter,
// whose failure text must come back unchanged.
TEST_F(Commands, MountDriveAnswersTheMounterFailure) {
    auto shell = app->shell;
    app = std::make_shared<app::App>();
    app->shell = shell;
    app->executor = runtime::shared_runtime().executor();
    app->states.manage(d);
    app->states.manage<platform::DriveMounter>(
        std::make_shared<platform::FakeDriveMounter>(fail(platform::kNoDiskServiceText)));
    EXPECT_EQ(call("mount_drive", {{"blockDevice", "/dev/sdb1"}}),
              std::string("err ") + platform::kNoDiskServiceText);
}

}  // namespace
}  // namespace vantrel::discovery
