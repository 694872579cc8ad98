// `vantrel-dev vault`: make and inspect a storage folder by hand. Passphrases are read from
// standard input, one per line.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "dev_command.h"
#include "platform/credential_store.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "util/hex.h"
#include "vault/application_id.h"
#include "vault/files.h"
#include "vault/passphrase.h"
#include "vault/sealed.h"
#include "vault/settings.h"

namespace vantrel::dev {
namespace {

namespace fs = std::filesystem;
using namespace vantrel::vault;

// Opens the storage folder named on the command line, gets its key where the work needs one, and
// does the one job chosen by the first argument. run_vault checks the argument count before it
// opens anything; init and status finish ahead of the unlocking step, so they ask for no
// passphrase. The other verbs pass through unlock_if_locked, whose result rekey uses again.
// Plaintext reaches a file through write_plain, and its buffer is wiped before the write's result
// is looked at. The limit below, 2^32 bytes or 4 GiB, bounds the file that seal reads.
constexpr std::uint64_t kInputLimit = std::uint64_t{1} << 32;

const char kVaultUsage[] =
    "init DIR | status DIR | seal DIR IN OUT | open DIR IN OUT | dump DIR REL OUT | passphrase DIR "
    "| rekey DIR\n"
    "makes and reads a storage folder by hand (passphrases from standard input, one a line):\n"
    "status shows the folder; seal and open write a sealed copy of a file and read one back;\n"
    "dump writes the sealed history REL (radios/NODE.vault, NODE the radio's number in\n"
    "hexadecimal) out as the program opens it, its journal replayed, as an SQLite file";

std::optional<std::string> read_line() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

// Both init and status come down to this call followed by print_status; neither has a step of its
// own in run_vault.
Result<std::shared_ptr<Storage>> open_storage(const fs::path& dir) {
    return storage_open(dir, platform::system_credential_store(), kApplicationId);
}

// Unlocks a locked storage with the first line of standard input; gives the passphrase used.
Result<std::optional<std::string>> unlock_if_locked(Storage& storage) {
    // The inner optional stays empty when no passphrase had to be asked for, which is a success.
    // rekey looks at that to decide whether it still has to ask.
    if (storage.has_key()) return std::optional<std::string>{};
    // Prompts go to stderr, so standard output holds results alone and can be piped.
    std::fprintf(stderr, "passphrase: ");
    auto line = read_line();
    // Only the end of the input counts as no passphrase; an empty line goes on to unlock_storage
    // as an empty one.
    if (!line) return fail("No passphrase given");
    VANTREL_TRY(unlock_storage(storage, *line));
    return std::optional<std::string>(std::move(*line));
}

// Works on a locked storage too, since init and status come here without unlocking.
void print_status(Storage& storage) {
    const StorageStatus status = read_storage_status(storage);
    std::printf("folder: %s\n", storage_folder(storage).c_str());
    std::printf("mode: %s\n", status.mode == StorageMode::keyring ? "keyring" : "passphrase");
    std::printf("unlocked: %s\n", status.unlocked ? "true" : "false");
    std::printf("keyFile: %s\n", status.key_file ? "true" : "false");
    if (status.retention_days)
        std::printf("retentionDays: %u\n", *status.retention_days);
    else
        std::printf("retentionDays: null\n");
    std::printf("keepLogs: %s\n", storage_keep_logs(storage) ? "true" : "false");
    // Names are shown relative to the folder, which is the form dump takes as REL.
    for (const auto& path : collect_files_with_extension(storage_folder(storage), "vault")) {
        const std::string name = path.lexically_relative(storage_folder(storage)).string();
        struct stat st {};
        // lstat doesn't follow links, so a link ending in .vault is listed as not regular instead
        // of with its target's size. A file that can't be examined lands in the same branch.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            std::printf("sealed: %s (%llu bytes)\n", name.c_str(),
                        static_cast<unsigned long long>(st.st_size));
        else
            std::printf("sealed: %s (not a regular file)\n", name.c_str());
    }
}

// An output path may name a new file or an existing regular file, which is replaced by a fresh
// one; anything else (a device, a FIFO, a link, a folder) is left alone.
Status check_output(const fs::path& out) {
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0) {
        // A missing path is the one lstat failure that passes, as the file is still to be made.
        // Others, such as a folder that may not be searched, are returned.
        if (errno == ENOENT) return {};
        return file_error(FileAction::write, errno, out);
    }
    if (!S_ISREG(st.st_mode))
        return fail(out.string() + " isn't a regular file, so it was left alone");
    return {};
}

// A fresh private file (0600) renamed into place: an existing file's owner and mode are never
// touched.
Status write_plain(const fs::path& out, std::span<const std::uint8_t> data) {
    // Checked before the temporary is written, so a refused output leaves nothing behind.
    VANTREL_TRY(check_output(out));
    fs::path temporary = out;
    // Appends to the whole name: out.db gives out.db.tmp in the same folder, and so on the same
    // file system, which a rename needs.
    temporary += ".tmp";
    return replace_file(out, temporary, data);
}

// A radio's history ("radios/0000abcd.vault") as the program opens it, its journal replayed;
// nullopt for any other file.
std::optional<Result<SecureBytes>> history_as_opened(std::shared_ptr<Storage> storage,
                                                     const fs::path& rel) {
    // Settles the spelling by text alone: radios/./0000abcd.vault becomes radios/0000abcd.vault
    // before its parts are compared.
    const fs::path normal = rel.lexically_normal();
    if (normal.parent_path() != "radios" || normal.extension() != ".vault") return std::nullopt;
    std::error_code ec;
    // With no such file the caller goes on to read_sealed_file and reports that it doesn't exist,
    // and store_open isn't called for a radio without a history.
    if (!fs::exists(storage_folder(*storage) / normal, ec)) return std::nullopt;
    const std::string stem = normal.stem().string();
    const auto node = stem.size() == 8 ? parse_hex_digits(stem, 0xffffffffu) : std::nullopt;
    // The number is turned back into a file name and must give the same one. Otherwise a different
    // spelling of the number would open a file other than the one named.
    if (!node ||
        store::store_file_name(static_cast<std::uint32_t>(*node)) != normal.filename().string())
        return std::nullopt;
    auto opened =
        store::store_open(std::move(storage), static_cast<std::uint32_t>(*node),
                          runtime::make_system_clock(runtime::shared_runtime().executor()));
    // A failure is returned as a filled optional, so dump reports it and doesn't fall back to the
    // stored file without its journal.
    if (!opened) return Result<SecureBytes>(opened.error());
    (*opened)->discard();  // read only: nothing is written back
    return store::store_image(**opened);
}

int run_vault(std::span<const std::string> args) {
    if (args.empty()) return failed("vault", std::string("usage: ") + kVaultUsage);
    const std::string& verb = args[0];
    // The count includes the verb: "seal DIR IN OUT" is 4 and "status DIR" is 2.
    const std::size_t want = verb == "seal" || verb == "open" || verb == "dump" ? 4 : 2;
    if (args.size() != want) return failed("vault", std::string("usage: ") + kVaultUsage);
    auto storage = open_storage(args[1]);
    if (!storage) return failed("vault", storage.message());
    Storage& s = **storage;

    if (verb == "init" || verb == "status") {
        print_status(s);
        return 0;
    }
    auto unlocked = unlock_if_locked(s);
    if (!unlocked) return failed("vault", unlocked.message());
    if (verb == "seal") {
        // write_sealed_file is called directly here, not through write_plain, so the output needs
        // its own check. Coming first, it refuses a bad output before any plaintext is read.
        if (auto out = check_output(args[3]); !out) return failed("vault", out.message());
        auto input = read_whole_file(args[2], kInputLimit, Links::follow);
        if (!input) return failed("vault", input.message());
        // Two levels: a failed result is a reading error, an empty optional is a file that isn't
        // there.
        if (!input->has_value()) return failed("vault", args[2] + " doesn't exist");
        auto written = write_sealed_file(s, args[3], **input);
        wipe_buffer(std::move(**input));
        if (!written) return failed("vault", written.message());
        return 0;
    }
    if (verb == "dump") {
        // nullopt means REL isn't a radio's history, and the branch below then unseals it as it is
        // stored.
        if (auto history = history_as_opened(*storage, args[2])) {
            if (!*history) return failed("vault", history->message());
            auto written = write_plain(args[3], **history);
            wipe_buffer(std::move(**history));
            if (!written) return failed("vault", written.message());
            return 0;
        }
    }
    if (verb == "open" || verb == "dump") {
        // dump takes its input relative to the storage folder, open takes a path as given.
        const fs::path in = verb == "dump" ? fs::path(args[1]) / args[2] : fs::path(args[2]);
        auto plain = read_sealed_file(s, in);
        if (!plain) return failed("vault", plain.message());
        if (!plain->has_value()) return failed("vault", in.string() + " doesn't exist");
        auto written = write_plain(args[3], **plain);
        wipe_buffer(std::move(**plain));
        if (!written) return failed("vault", written.message());
        return 0;
    }
    if (verb == "passphrase") {
        std::fprintf(stderr, "new passphrase (empty to remove): ");
        auto line = read_line();
        if (!line) return failed("vault", "No passphrase given");
        // An empty line becomes nullopt, which removes the passphrase. The view borrows from line,
        // which lives until the end of this block.
        auto set = set_storage_passphrase(
            s, line->empty() ? std::nullopt : std::optional<std::string_view>(*line));
        if (!set) return failed("vault", set.message());
        print_status(s);
        return 0;
    }
    if (verb == "rekey") {
        std::optional<std::string> pass = *unlocked;
        // A passphrase typed for the unlocking is used again. One is asked for here only if the
        // storage uses a passphrase but already had its key, so that none was typed.
        if (storage_uses_passphrase(s) && !pass) {
            std::fprintf(stderr, "passphrase: ");
            pass = read_line();
        }
        auto rekeyed =
            storage_rekey(s, pass ? std::optional<std::string_view>(*pass) : std::nullopt);
        if (!rekeyed) return failed("vault", rekeyed.message());
        print_status(s);
        return 0;
    }
    return failed("vault", std::string("usage: ") + kVaultUsage);
}

}  // namespace

VANTREL_DEV_COMMAND("vault", kVaultUsage, run_vault);

}  // namespace vantrel::dev
