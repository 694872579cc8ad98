// The computer diagnostics over sysfs trees made in a temporary folder, a scripted Bluetooth
// central and the platform's own readers.
#include "diagnostics/computer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <thread>

#include "platform/fake/fake_ble_central.h"
#include "runtime/run_util.h"
#include "vault/temp_folder.h"

namespace vantrel::diagnostics {
namespace {

namespace fs = std::filesystem;
using L = FindingLevel;

// The parent folders are made first because an output stream creates the file but not the
// directories above it. An existing file is replaced.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sysfs tree as the kernel lays it out: the device under devices/, linked from
// bus/usb/devices, its serial port under an interface, linked from class/tty, and /dev.
struct SysfsTree {
    vault::testing::TempFolder folder;
    fs::path sys() const { return folder.path() / "sys"; }
    fs::path dev() const { return folder.path() / "dev"; }
    fs::path proc() const { return folder.path() / "proc"; }
    // The kernel tree and the device folder travel as one pair; the process folder is handed over
    // separately, so it isn't part of the roots.
    platform::SysfsRoots roots() const { return {sys(), dev()}; }

    // These folders exist even for a computer with no devices. The two sysfs ones must also be
    // there before usb() or hub() runs, because making a symlink doesn't create the folder that
    // holds it.
    SysfsTree() {
        fs::create_directories(sys() / "bus/usb/devices");
        fs::create_directories(sys() / "class/tty");
        fs::create_directories(dev());
        fs::create_directories(proc());
    }

    // `name` such as "1-4"; `tty` such as "ttyUSB0" for a device with a serial port.
    void usb(const std::string& name, std::uint16_t vid, std::uint16_t pid,
             std::optional<std::string> product = std::nullopt,
             std::optional<std::string> tty = std::nullopt) {
        // The real folder always sits below usb1, but neither the hub's own files nor its link are
        // made here, so a test that wants the hub listed calls hub("usb1") as well. Each name can
        // be used once per tree: making the same symlink a second time throws.
        const fs::path dir = sys() / "devices/pci0000:00/0000:00:14.0/usb1" / name;
        // Four hex digits, a newline and the terminating zero take 6 of the 8 bytes. A 16-bit id
        // can't need more digits.
        char ids[2][8];
        std::snprintf(ids[0], sizeof ids[0], "%04x\n", vid);
        std::snprintf(ids[1], sizeof ids[1], "%04x\n", pid);
        write_file(dir / "idVendor", ids[0]);
        write_file(dir / "idProduct", ids[1]);
        // Without a name the file is left out altogether, which is how the tests reach the empty
        // product name and the titles that use a chip name instead.
        if (product) write_file(dir / "product", *product + "\n");
        const fs::path iface = dir / (name + ":1.0");
        fs::create_directories(iface);
        // The device and its interface are linked side by side, but only the device has idVendor
        // and idProduct. A reader has to pass over entries such as "1-4:1.0", or one plugged-in
        // radio would be listed twice.
        fs::create_directory_symlink(dir, sys() / "bus/usb/devices" / name);
        fs::create_directory_symlink(iface, sys() / "bus/usb/devices" / (name + ":1.0"));
        if (!tty) return;
        const fs::path port = iface / *tty;
        // This also creates the port folder itself, which the two links below point into.
        fs::create_directories(port / "tty" / *tty);
        // This link leads from the tty back to its USB device: class/tty/ttyUSB0/device resolves
        // to 1-4/1-4:1.0/ttyUSB0, and two levels up is the folder with idVendor and idProduct.
        fs::create_directory_symlink(port, port / "tty" / *tty / "device");
        fs::create_directory_symlink(port / "tty" / *tty, sys() / "class/tty" / *tty);
        // An ordinary empty file stands in for the device node. The test's user owns it, so a
        // refused port has to be simulated through `denied`.
        write_file(dev() / *tty, "");
    }
    // A root hub sits directly under the PCI device, one level above what usb() makes, and it has
    // no interface or port. Its presence alone keeps the "nothing" finding away.
    void hub(const std::string& name) {
        const fs::path dir = sys() / "devices/pci0000:00/0000:00:14.0" / name;
        write_file(dir / "idVendor", "1d6b\n");
        write_file(dir / "idProduct", "0002\n");
        write_file(dir / "product", "xHCI Host Controller\n");
        fs::create_directory_symlink(dir, sys() / "bus/usb/devices" / name);
    }
    void process(int pid, const std::string& comm) {
        write_file(proc() / std::to_string(pid) / "comm", comm + "\n");
    }
};

// Each test arranges the tree, the central and `denied`, then calls run() or ids(). Both look at
// the state of that moment, so a test can change something and ask again.
struct Computer : ::testing::Test {
    boost::asio::io_context io;
    // Declared before the central, whose initializer dereferences it; members are initialized in
    // declaration order.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    SysfsTree tree;
    std::shared_ptr<platform::FakeBleCentral> central =
        std::make_shared<platform::FakeBleCentral>(*clock);
    std::shared_ptr<ble::BleEnv> ble = std::make_shared<ble::BleEnv>();
    // Holds full paths as text, for example that of dev/ttyUSB0 inside the temporary folder, since
    // env() looks up the port string exactly as it is given.
    std::set<std::string> denied;  // ports this user may not open

    Computer() {
        // One adapter is present from the start, so the Bluetooth finding is ok unless a test
        // takes the adapter away.
        central->adapter_list.push_back(std::make_shared<platform::FakeBleAdapter>(*clock));
        fresh_bluetooth();
    }
    // The first adapter found is kept; a new environment asks the central again.
    void fresh_bluetooth() {
        ble = std::make_shared<ble::BleEnv>();
        ble->central = central;
        ble->clock = clock;
    }

    // Built anew for each run, so it picks up the BleEnv that fresh_bluetooth() put in place last.
    std::shared_ptr<ComputerEnv> env() {
        auto e = std::make_shared<ComputerEnv>(sysfs_computer_env(tree.roots(), tree.proc(), ble));
        // Replaces the real permission check, whose answer would depend on the user and groups
        // running the tests. The group is fixed too, which makes the expected usermod command the
        // same everywhere. The lambda holds `this`, so the environment must not be used after the
        // fixture is gone.
        e->port_access = [this](const std::string& port) {
            return platform::PortAccess{!denied.contains(port), "dialout"};
        };
        return e;
    }

    std::vector<Finding> run() {
        auto h = runtime::spawn(io.get_executor(), diagnostics_run(env(), io.get_executor()));
        // The listings run on the blocking pool: wait for them to come back.
        for (int i = 0; i < 2000 && !h.finished(); ++i) {
            // Handlers of `io` run on this thread, between pauses that give the pool time to work.
            // With 2000 rounds of 5 ms the wait ends after roughly 10 seconds, so a run that hangs
            // fails the test and doesn't block it forever.
            runtime::testing::poll(io);
            if (!h.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A fatal ASSERT can't be used here, because it returns without a value and this function
        // returns a vector.
        EXPECT_TRUE(h.finished());
        std::optional<std::vector<Finding>> out;
        // Joining needs a co_await, hence this small coroutine. The handle and the target are
        // parameters and not captures: the lambda object is a temporary, and captures would be
        // gone if the coroutine resumed later.
        runtime::spawn(io.get_executor(), [](auto h, auto& o) -> runtime::Task<void> {
            auto r = co_await h.join();
            if (r) o = std::move(*r);
        }(h, out));
        runtime::testing::poll(io);
        // A run that ended in an error comes back as an empty list, which the callers' checks on
        // size and ids then reject.
        return out.value_or(std::vector<Finding>{});
    }
    // Performs a complete new run on every call and keeps the order of the findings, which the
    // tests compare too.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& f : run()) out.push_back(f.id);
        return out;
    }
};

using Ids = std::vector<std::string>;

TEST_F(Computer, PlatformReadsTheTree) {
    tree.hub("usb1");
    tree.usb("1-4", 0x10C4, 0xEA60, "CP2102 USB to UART", "ttyUSB0");
    tree.usb("1-2", 0x239A, 0x8029);
    // The order is fixed and doesn't follow creation: 1-2 was made after 1-4 but comes first. A
    // device without a product file stays in the list with an empty name.
    EXPECT_EQ(platform::list_usb_devices(tree.roots()),
              (std::vector<platform::UsbDeviceListing>{{0x239A, 0x8029, ""},
                                                       {0x10C4, 0xEA60, "CP2102 USB to UART"},
                                                       {0x1d6b, 0x0002, "xHCI Host Controller"}}));
    // A missing tree counts as no devices and not as an error.
    EXPECT_TRUE(platform::list_usb_devices({tree.folder.path() / "none", "/dev"}).empty());

    tree.process(1, "systemd");
    tree.process(812, "ModemManager");
    write_file(tree.proc() / "self/comm", "ModemManagerX\n");
    EXPECT_TRUE(platform::process_running(tree.proc(), "ModemManager"));
    EXPECT_FALSE(platform::process_running(tree.proc(), "brltty"));
    EXPECT_FALSE(platform::process_running(tree.folder.path() / "none", "ModemManager"));

    const auto access = platform::serial_port_access(tree.dev() / "ttyUSB0");
    EXPECT_TRUE(access.allowed);  // our own file
    EXPECT_TRUE(access.group.has_value());
    EXPECT_TRUE(
        platform::serial_port_access(tree.dev() / "ttyUSB9").allowed);  // no file: nothing to say
}

TEST_F(Computer, MissingPorts) {
    tree.hub("usb1");
    tree.usb("1-1", 0x10C4, 0xEA60);                           // CP210x, no port
    tree.usb("1-2", 0x1A86, 0x55D4, "USB Single Serial");      // CH9102, no port
    tree.usb("1-3", 0x239A, 0x8029);                           // nRF52840 app, no port
    tree.usb("1-5", 0x0403, 0x6001);                           // FTDI: never a finding
    tree.usb("1-6", 0x1234, 0x5678);                           // unlisted bridge
    tree.usb("1-7", 0x2E8A, 0x0003);                           // RP2040 BOOTSEL
    tree.usb("1-8", 0x303A, 0x0002);                           // ESP32 download mode
    tree.usb("1-9", 0x239A, 0x0029);                           // nRF52840 bootloader
    tree.usb("2-1", 0x1A86, 0x7523, std::nullopt, "ttyUSB0");  // CH340 with its port
    // No finding is expected for this one: ids name a vendor and product, not a socket, and the
    // port of 2-1 is enough to keep 1a86:7523 quiet.
    tree.usb("2-2", 0x1A86, 0x7523);                           // and a twin without
    const auto out = run();
    // Ten devices besides the hub give three port findings and the Bluetooth one. There is no
    // "allgood" once a problem is reported.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].id, "noport-10c4-ea60");
    EXPECT_EQ(out[0].level, L::problem);
    // The device gave no product name, so the title uses the chip's. The next finding has one,
    // "USB Single Serial", and shows that.
    EXPECT_EQ(out[0].title, "CP210x USB-serial found, but no serial port for it");
    // The drivers come with the kernel: no download page, the commands that help here.
    for (const auto& f : out) {
        if (f.id == "ble") continue;
        EXPECT_EQ(f.link, std::nullopt) << f.id;
        EXPECT_EQ(f.fixLabel, std::nullopt) << f.id;
        EXPECT_EQ(f.fix, std::nullopt) << f.id;
        EXPECT_EQ(f.commands,
                  (std::vector<std::string>{"sudo dmesg | grep -iE 'usb|tty' | tail -n 20",
                                            "sudo apt remove brltty"}))
            << f.id;
    }
    EXPECT_EQ(out[0].detail,
              "The radio is plugged in, but the computer hasn't made a serial port for it. The "
              "kernel's driver module for its USB chip is probably not loaded, or another program "
              "(such as brltty, the Braille display service) has claimed the device. The first "
              "command below shows what the kernel said when the radio was plugged in; the second "
              "removes brltty, if you don't use a Braille display.");
    EXPECT_EQ(out[1].id, "noport-1a86-55d4");
    EXPECT_EQ(out[1].title, "USB Single Serial found, but no serial port for it");
    EXPECT_EQ(out[2].id, "noport-239a-8029");
    EXPECT_EQ(out[2].title, "nRF52840 native USB found, but no serial port for it");
    EXPECT_EQ(out[3].id, "ble");
    EXPECT_EQ(out[3].level, L::ok);
}

TEST_F(Computer, FindingLists) {
    // An empty USB tree isn't a problem in itself, so "allgood" still leads the list and "nothing"
    // follows it.
    EXPECT_EQ(ids(), (Ids{"allgood", "nothing", "ble"}));
    tree.hub("usb1");
    tree.hub("usb2");
    EXPECT_EQ(ids(), (Ids{"allgood", "ble"}));
    tree.usb("1-4", 0x10C4, 0xEA60, std::nullopt, "ttyUSB0");
    EXPECT_EQ(ids(), (Ids{"allgood", "ble"}));

    central->adapter_list.clear();
    // Emptying the adapter list isn't enough, because the old environment holds on to the adapter
    // it found in the earlier runs.
    fresh_bluetooth();
    const auto out = run();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, "allgood");
    EXPECT_EQ(out[0].detail, "USB radios should show up and flash normally.");
    // Missing Bluetooth is only information, which is why "allgood" stays in front of it.
    EXPECT_EQ(out[1].level, L::info);
    EXPECT_EQ(out[1].title, "Bluetooth isn't available");
    EXPECT_EQ(out[1].detail, "No Bluetooth adapter found on this computer");
    // No new environment is needed this time: none was found, so the central is asked again and
    // its own error text becomes the detail.
    central->error = "org.bluez.Error.NotReady: Resource Not Ready";
    EXPECT_EQ(run().back().detail, "org.bluez.Error.NotReady: Resource Not Ready");
}

TEST_F(Computer, PortPermissionAndModemManager) {
    tree.hub("usb1");
    tree.usb("1-4", 0x10C4, 0xEA60, std::nullopt, "ttyUSB0");
    tree.usb("1-5", 0x0403, 0x6001, std::nullopt, "ttyUSB1");  // not a radio: not checked
    // Both ports are refused, yet only ttyUSB0 may appear in the findings.
    denied = {(tree.dev() / "ttyUSB0").string(), (tree.dev() / "ttyUSB1").string()};
    tree.process(640, "ModemManager");
    const auto out = run();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, "noaccess-ttyUSB0");
    EXPECT_EQ(out[0].level, L::problem);
    EXPECT_EQ(out[0].title, "No permission to open " + (tree.dev() / "ttyUSB0").string());
    EXPECT_EQ(out[0].commands, std::vector<std::string>{"sudo usermod -aG dialout $USER"});
    EXPECT_EQ(out[1].id, "modemmanager");
    EXPECT_EQ(out[1].level, L::info);
    EXPECT_EQ(out[1].commands, std::vector<std::string>{"sudo systemctl stop ModemManager"});
    EXPECT_EQ(out[2].id, "ble");

    // With access restored the problem goes and "allgood" returns, while the ModemManager note
    // stays: it depends on the radio's port, not on permission.
    denied.clear();
    EXPECT_EQ(ids(), (Ids{"allgood", "modemmanager", "ble"}));
}

TEST_F(Computer, ModemManagerWithoutARadioPortSaysNothing) {
    tree.process(640, "ModemManager");
    // A serial port is present, but its chip isn't one that counts as a radio.
    tree.usb("1-5", 0x0403, 0x6001, std::nullopt, "ttyUSB1");
    EXPECT_EQ(ids(), (Ids{"allgood", "ble"}));
}

TEST_F(Computer, Fix) {
    // The second id is one that a run really reports; it has no fix to start either.
    for (const std::string id : {"driver", "noport-10c4-ea60", ""}) {
        const auto r = diagnostics_fix(id);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message(), "Unknown fix " + id);
    }
}

// This machine, as it is: the run answers, its last finding is the Bluetooth one.
TEST(ComputerHere, AnswersWithoutError) {
    auto env = std::make_shared<const ComputerEnv>(system_computer_env());
    // Real readers run here, so the shared runtime drives the coroutine in place of a hand-polled
    // io_context. Only what holds on any machine is checked.
    const auto out = runtime::block_on(diagnostics_run(env, runtime::shared_runtime().executor()));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().id, "ble");
    EXPECT_TRUE(findings_to_json(out).ok());
}

}  // namespace
}  // namespace vantrel::diagnostics
