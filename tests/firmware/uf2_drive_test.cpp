#include "firmware/uf2_drive.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "firmware/road_rig.h"
#include "vault/temp_folder.h"

namespace vantrel::firmware {
namespace {

using namespace std::chrono_literals;
using testing::FaultyDrive;
using testing::read_all;
using testing::RoadRig;
using testing::write_text;
namespace fs = std::filesystem;

Bytes pattern_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

struct Uf2CopyTest : RoadRig {
    vault::testing::TempFolder folder;
    fs::path drive() const { return folder.path() / "RAK4631"; }
    void SetUp() override { fs::create_directory(drive()); }
};

TEST_F(Uf2CopyTest, WritesTheImageInChunksWithOneEventEach) {
    const Bytes image = pattern_bytes(150000);
    const auto done = uf2_copy(sink(), drive(), "firmware.uf2", image);
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_FALSE(done->final_fault);
    const std::string copied = read_all(drive() / "firmware.uf2");
    EXPECT_EQ(copied, std::string(image.begin(), image.end()));
    const std::string head = R"(0 {"stage":"write","message":"Copying firmware","percent":)";
    EXPECT_EQ(taken(), (std::vector<std::string>{head + R"(43.690666,"instructions":null})",
                                                 head + R"(87.38133,"instructions":null})",
                                                 head + R"(100.0,"instructions":null})"}));
}

TEST_F(Uf2CopyTest, AnEmptyImageMakesAnEmptyFileWithoutEvents) {
    write_text(drive() / "old.uf2", "left over");
    ASSERT_TRUE(uf2_copy(sink(), drive(), "old.uf2", {}).ok());
    FaultyDrive synced;
    ASSERT_TRUE(uf2_copy(sink(), drive(), "old.uf2", {}, synced.calls()).ok());
    EXPECT_EQ(synced.syncs, 1u);
    EXPECT_EQ(fs::file_size(drive() / "old.uf2"), 0u);
    EXPECT_TRUE(taken().empty());
}

// The name is joined to the drive's root: anything but one plain component would write
// outside the drive.
TEST_F(Uf2CopyTest, RefusesANameThatIsNotOnePlainComponent) {
    for (const std::string name :
         {"../escape.uf2", "sub/firmware.uf2", "/tmp/abs.uf2", "..", ".", ""}) {
        SCOPED_TRACE(name);
        const auto copied = uf2_copy(sink(), drive(), name, pattern_bytes(600));
        ASSERT_FALSE(copied.ok());
        EXPECT_NE(copied.message().find("can't be used"), std::string::npos) << copied.message();
    }
    EXPECT_FALSE(fs::exists(folder.path() / "escape.uf2"));
    EXPECT_TRUE(fs::is_empty(drive()));
    EXPECT_TRUE(taken().empty());
}

TEST_F(Uf2CopyTest, AMissingDriveNamesTheDriveRoot) {
    const fs::path gone = folder.path() / "GONE";
    const auto copied = uf2_copy(sink(), gone, "firmware.uf2", pattern_bytes(10));
    EXPECT_EQ(copied.message(), "Couldn't write to the radio's drive at " + gone.string() +
                                    ": No such file or directory");
}

TEST_F(Uf2CopyTest, AFailureBeforeTheLastChunkCountsTheChunksDone) {
    // The file size limit makes the second chunk fail part way, as a drive that fills up does.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto copied = uf2_copy(sink(), drive(), "firmware.uf2", pattern_bytes(150000));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(copied.message(), "Copy failed after 65536 of 150000 bytes: File too large. " +
                                    std::string(kUf2RadioState));
    EXPECT_EQ(taken().size(), 1u);
}

// Every piece is synced before it counts: a drive pulled mid-copy shows its loss at the sync,
// and the count of a failure is what the device took. The last 512-byte block goes alone, after
// everything before it is on the device: a bootloader restarts only once it holds every block,
// so only an error at that final sync may be the radio restarting, and it comes back as the
// final fault for the road to judge. A failed write never handed its bytes over; a drive that is
// full, read-only or refuses the size said no: those fail wherever they happen.
TEST_F(Uf2CopyTest, EachPieceIsSyncedAndOnlyTheFinalSyncIsLeftToJudge) {
    const std::string state = " " + std::string(kUf2RadioState);
    struct Case {
        std::optional<std::size_t> write_of, sync_of;  // pieces counted from 0
        int error;
        std::string failure;                     // "" when the copy ends
        std::optional<std::string> final_fault;  // when it ends
        std::size_t events, syncs;
    };
    // 1,400,320 bytes: 22 chunks, the last one of 24,064 written as 23,552 bytes and then the
    // final block: 23 pieces.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 0, "", std::nullopt, 22, 23},
        {std::nullopt, 22, EIO, "", "Input/output error", 21, 22},
        {21,
         std::nullopt,
         EIO,
         "Copy failed after 1376256 of 1400320 bytes: Input/output error." + state,
         {},
         21,
         21},
        {22,
         std::nullopt,
         EIO,
         "Copy failed after 1399808 of 1400320 bytes: Input/output error." + state,
         {},
         21,
         22},
        {std::nullopt,
         21,
         EIO,
         "Copy failed after 1376256 of 1400320 bytes: Input/output error." + state,
         {},
         21,
         21},
        {std::nullopt,
         8,
         EIO,
         "Copy failed after 524288 of 1400320 bytes: Input/output error." + state,
         {},
         8,
         8},
        {std::nullopt,
         22,
         ENOSPC,
         "Copy failed after 1399808 of 1400320 bytes: No space left on device." + state,
         {},
         21,
         22},
        {21,
         std::nullopt,
         EROFS,
         "Copy failed after 1376256 of 1400320 bytes: Read-only file system." + state,
         {},
         21,
         21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure + c.final_fault.value_or("-"));
        events.clear();
        FaultyDrive faulty;
        faulty.fail_write_of = c.write_of;
        faulty.fail_sync_of = c.sync_of;
        faulty.error = c.error;
        const auto copied =
            uf2_copy(sink(), drive(), "firmware.uf2", pattern_bytes(1400320), faulty.calls());
        if (c.failure.empty()) {
            ASSERT_TRUE(copied.ok()) << copied.message();
            EXPECT_EQ(copied->final_fault, c.final_fault);
        } else {
            EXPECT_EQ(copied.message(), c.failure);
        }
        EXPECT_EQ(taken().size(), c.events);
        EXPECT_EQ(faulty.syncs, c.syncs);
    }
    // The final block alone: the write before it ends 512 bytes short of the end.
    FaultyDrive sizes;
    std::vector<std::size_t> written;
    DriveFileCalls calls = sizes.calls();
    calls.write = [&written, inner = calls.write](int fd, const std::uint8_t* data,
                                                  std::size_t size) {
        written.push_back(size);
        return inner(fd, data, size);
    };
    ASSERT_TRUE(uf2_copy(sink(), drive(), "firmware.uf2", pattern_bytes(66048), calls).ok());
    EXPECT_EQ(written, (std::vector<std::size_t>{65536, 512}));
    written.clear();
    ASSERT_TRUE(uf2_copy(sink(), drive(), "firmware.uf2", pattern_bytes(512), calls).ok());
    EXPECT_EQ(written, (std::vector<std::size_t>{512}));
}

// Nothing the device took: the radio's firmware is as it was, and the sentence says so.
TEST_F(Uf2CopyTest, AFailureBeforeAnyByteSaysNothingReachedTheRadio) {
    FaultyDrive faulty;
    faulty.fail_sync_of = 0;
    const auto copied =
        uf2_copy(sink(), drive(), "firmware.uf2", pattern_bytes(150000), faulty.calls());
    EXPECT_EQ(copied.message(), "Copy failed after 0 of 150000 bytes: Input/output error. " +
                                    std::string(kUf2NothingCopied));
}

TEST_F(Uf2CopyTest, AFullDriveFailsEvenInTheLastChunk) {
    fs::create_symlink("/dev/full", drive() / "firmware.uf2");
    EXPECT_EQ(uf2_copy(sink(), drive(), "firmware.uf2", pattern_bytes(65536)).message(),
              "Copy failed after 0 of 65536 bytes: No space left on device. " +
                  std::string(kUf2NothingCopied));
    fs::remove(drive() / "firmware.uf2");

    // The file size limit fails the last chunk: the drive said no, it didn't go away.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 70000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto refused = uf2_copy(sink(), drive(), "firmware.uf2", pattern_bytes(100000));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(refused.message(), "Copy failed after 65536 of 100000 bytes: File too large. " +
                                     std::string(kUf2RadioState));
}

// A drive too small for the image is refused before anything is written. The drive is a small
// tmpfs mounted in a child process's own user and mount namespaces.
TEST_F(Uf2CopyTest, ADriveWithoutRoomIsRefusedBeforeCopying) {
    struct Case {
        std::size_t drive_bytes, image_bytes;
        std::string room;  // "" for a copy that succeeds
    };
    const std::vector<Case> cases = {
        {16384, 51200, "16384"},
        {1392640, 1400320, "1392640"},
        {16384, 16384, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image_bytes);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            const auto say = [&](const std::string& text) {
                (void)!::write(out[1], text.data(), text.size());
                ::_exit(0);
            };
            const uid_t uid = ::getuid();
            const gid_t gid = ::getgid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say("skip");
            write_text("/proc/self/setgroups", "deny");
            write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid));
            write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid));
            const std::string size = fmt::format("size={}", c.drive_bytes);
            if (::mount("tmpfs", drive().c_str(), "tmpfs", 0, size.c_str()) != 0) say("skip");
            const auto copied =
                uf2_copy(sink(), drive(), "firmware.uf2", pattern_bytes(c.image_bytes));
            const bool written = fs::exists(drive() / "firmware.uf2");
            say(fmt::format("{}|{}", written, copied ? "" : copied.message()));
        }
        ::close(out[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (said == "skip") GTEST_SKIP() << "no user namespaces to mount a small drive in";
        if (c.room.empty()) {
            EXPECT_EQ(said, "true|");
        } else {
            EXPECT_EQ(said, fmt::format("false|The firmware ({} bytes) doesn't fit on the radio's "
                                        "drive at {}, which has room for {} bytes. Nothing was "
                                        "copied.",
                                        c.image_bytes, drive().string(), c.room));
        }
    }
}

TEST_F(Uf2CopyTest, TheManualEventCarriesTheStepsInOrder) {
    flash_manual(sink(), "Do it by hand:", {"one", "two", "three"});
    EXPECT_EQ(taken(), (std::vector<std::string>{
                           R"(0 {"stage":"manual","message":"Do it by hand:","percent":null,)"
                           R"("instructions":["one","two","three"]})"}));
}

// Drives as folders under the test's folder: each a mounted volume, listed as a UF2 drive once
// its INFO_UF2.TXT is there.
struct DriveWaitTest : RoadRig {
    vault::testing::TempFolder folder;
    std::vector<platform::MountedVolume> volumes;
    std::set<std::string> unplugged;  // block devices whose node has gone
    int listings = 0;

    fs::path add_drive(const std::string& name, bool shown) {
        const fs::path p = folder.path() / name;
        fs::create_directory(p);
        volumes.push_back({p.string(), "/dev/sd" + name});
        if (shown) show(p);
        return p;
    }
    static void show(const fs::path& p) {
        write_text(p / "INFO_UF2.TXT",
                   "UF2 Bootloader 0.6.0\nModel: RAK4631\nBoard-ID: nRF52840-x\n");
    }
    DriveEnv env() {
        DriveEnv e;
        e.clock = clock;
        e.run_blocking = inline_runner();
        e.device_present = [this](const std::string& device) {
            return !unplugged.contains(device);
        };
        e.list_drives = [this] {
            ++listings;
            return discovery::scan_uf2_drives(volumes);
        };
        return e;
    }
    std::optional<discovery::Uf2Drive> wait(runtime::Duration limit, DriveSnapshot before) {
        const DriveEnv e = env();
        auto out = drive(wait_for_new_uf2_drive(e, limit, std::move(before)));
        EXPECT_TRUE(out && out->ok());
        return out && out->ok() ? **out : std::nullopt;
    }
};

TEST_F(DriveWaitTest, TakesTheFirstDriveNotInTheSnapshot) {
    const fs::path e = add_drive("E", true);
    const fs::path f = add_drive("F", true);
    auto found = wait(15s, {"uf2:" + e.string()});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key, "uf2:" + f.string());
    EXPECT_EQ(elapsed_ms(), 0);
    found = wait(15s, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key, "uf2:" + e.string());
}

TEST_F(DriveWaitTest, ADriveThatShowsLaterIsTakenAtTheNextListing) {
    const fs::path e = add_drive("E", true);
    const fs::path f = add_drive("F", false);
    const DriveEnv de = env();
    auto h = runtime::spawn(io.get_executor(),
                            wait_for_new_uf2_drive(de, 15s, {"uf2:" + e.string()}), "wait");
    drive(h, 1200ms);
    show(f);
    auto out = drive(h);
    ASSERT_TRUE(out && out->ok() && **out);
    EXPECT_EQ((**out)->key, "uf2:" + f.string());
    EXPECT_EQ(elapsed_ms(), 1500);  // listings every 500 ms
}

TEST_F(DriveWaitTest, OnlyTheSnapshotsDriveGivesNothingAtTheLimit) {
    const fs::path e = add_drive("E", true);
    EXPECT_FALSE(wait(15s, {"uf2:" + e.string()}));
    EXPECT_EQ(elapsed_ms(), 15000);
    EXPECT_EQ(listings, 30);
}

// After the copy: the drive leaving the listing within the limit is the radio restarting; one
// that stays, or a listing that fails, is not.
TEST_F(DriveWaitTest, ADriveLeavingWithinTheLimitIsTheRadioRestarting) {
    const fs::path e = add_drive("E", true);
    const DriveEnv de = env();
    auto h = runtime::spawn(io.get_executor(), drive_leaves(de, "uf2:" + e.string(), e.string()),
                            "leave");
    drive(h, 2000ms);
    fs::remove(e / "INFO_UF2.TXT");
    auto gone = drive(h);
    ASSERT_TRUE(gone && gone->ok());
    EXPECT_TRUE(**gone);
    EXPECT_EQ(elapsed_ms(), 2500);

    show(e);
    t0 = clock->now();
    auto stays = drive(drive_leaves(de, "uf2:" + e.string(), e.string()));
    ASSERT_TRUE(stays && stays->ok());
    EXPECT_FALSE(**stays);
    EXPECT_EQ(elapsed_ms(), 5000);

    // A radio that restarted leaves its mount behind until the system cleans it up, and its
    // INFO_UF2.TXT may still read from the cache: a block device that has gone is the drive
    // leaving all the same.
    t0 = clock->now();
    auto h2 = runtime::spawn(io.get_executor(), drive_leaves(de, "uf2:" + e.string(), e.string()),
                             "leave");
    drive(h2, 1000ms);
    unplugged.insert("/dev/sdE");
    auto left = drive(h2);
    ASSERT_TRUE(left && left->ok());
    EXPECT_TRUE(**left);
    EXPECT_EQ(elapsed_ms(), 1500);

    DriveEnv failing = env();
    failing.list_drives = []() -> std::vector<discovery::Uf2Drive> {
        throw std::runtime_error("no listing");
    };
    auto unknown = drive(drive_leaves(failing, "uf2:" + e.string(), e.string()));
    ASSERT_TRUE(unknown && unknown->ok());
    EXPECT_FALSE(**unknown);
}

TEST_F(DriveWaitTest, TheSnapshotHoldsTheKeysListedNow) {
    const fs::path e = add_drive("E", true);
    add_drive("F", false);
    const DriveEnv de = env();
    auto out = drive(drive_snapshot(de));
    ASSERT_TRUE(out && out->ok() && (*out)->ok());
    EXPECT_EQ(***out, DriveSnapshot{"uf2:" + e.string()});
}

}  // namespace
}  // namespace vantrel::firmware
