/*
 * Makes settings backups and exports from a connected radio, and lists and deletes the backups in
 * their folder. A backup's node and time are kept in its file name alone: `backup_file_name`
 * writes them and `parse_backup_entry` reads them back, so listing never opens a file. Both radio
 * tasks wait for a settled picture, then read the canned messages and ringtone, then hand the
 * encoding, optional encryption and writing to the blocking pool. Backup and export files are both
 * written by replacement through a temporary sibling.
 */
#include "backup/backups.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "backup/age.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "changes/destination.h"
#include "json/json_text.h"
#include "radio/admin_request.h"
#include "runtime/runtime.h"
#include "util/int_text.h"
#include "util/utf8.h"
#include "vault/files.h"

namespace vantrel::backup {

namespace fs = std::filesystem;

namespace {

// Writes through the atomic replacement, whose hidden temporary sibling has no "-" in its
// name, so no listing shows it; on any failure `path` keeps what it had.
Status write_through_sibling(const fs::path& path, std::span<const std::uint8_t> bytes,
                             vault::Links links) {
    return vault::replace_file(path, vault::with_extension(path, "tmp"), bytes, links);
}

Error no_data_folder() {
    return fail(
        "Vantrel can't tell where its data folder is (HOME isn't set), so the backup "
        "wasn't written");
}

// Decides both whether the bytes are sealed and which extension a backup gets, so the name and the
// contents agree. An empty passphrase counts as none.
bool encrypting(const std::optional<std::string>& passphrase) {
    return passphrase && !passphrase->empty();
}

// Takes the bytes over and wipes them once the encryption has read them, whether it succeeded or
// failed. Without a passphrase the same bytes are handed back unwiped, being the result.
Result<Bytes> maybe_encrypt(Bytes bytes, const std::optional<std::string>& passphrase,
                            int work_factor) {
    if (!encrypting(passphrase)) return bytes;
    auto sealed = age_encrypt(bytes, *passphrase, work_factor);
    wipe_buffer(std::move(bytes));
    return sealed;
}

// Makes a second copy of the document, so the caller still has its own text to wipe.
Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

std::string backup_file_name(std::optional<std::uint32_t> own_node, std::uint64_t seconds,
                             bool encrypted) {
    // Nine characters hold eight hexadecimal digits and the terminator, which any 32-bit node
    // number fits: 42 becomes "0000002a". Without a node number the prefix stays "radio".
    char prefix[9] = "radio";
    if (own_node) std::snprintf(prefix, sizeof prefix, "%08" PRIx32, *own_node);
    return std::string(prefix) + "-" + std::to_string(seconds) +
           (encrypted ? ".yaml.age" : ".yaml");
}

// In "0000002a-999.yaml.age" the dash is at 8 and the next dot at 12, so the three characters
// between them, "999", are the time. Without a dot the number runs to the end of the name. A name
// with no dash, or with something other than a number there, isn't a backup.
std::optional<BackupEntry> parse_backup_entry(const fs::path& path) {
    const std::string name = utf8::decode_lossy(path.filename().string());
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::size_t dot = name.find('.', dash + 1);
    const std::string_view number = std::string_view(name).substr(
        dash + 1, dot == std::string::npos ? std::string::npos : dot - dash - 1);
    auto created = parse_u64(number);
    if (!created) return std::nullopt;
    BackupEntry entry;
    entry.path = utf8::decode_lossy(path.string());
    // The prefix isn't checked as a node number, so "radio-5.yaml" gives the node "!radio".
    entry.node = "!" + name.substr(0, dash);
    entry.created = *created;
    // Judged by the name's ending alone, so renaming a file changes what the listing says of it.
    entry.encrypted = name.ends_with(".age");
    entry.name = name;
    return entry;
}

// The division drops the part second, so 1999 ms gives 1. A time before the epoch is caught first,
// because the cast would turn a negative number into a huge one.
std::uint64_t unix_seconds(const runtime::Clock& clock) {
    const std::int64_t ms = clock.unix_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

Result<fs::path> write_settings_backup(const std::optional<fs::path>& folder,
                                       const radio::RadioInfo& picture,
                                       const std::optional<std::string>& canned_messages,
                                       const std::optional<std::string>& ringtone,
                                       const std::optional<std::string>& passphrase,
                                       std::uint64_t seconds, int work_factor) {
    // Both refusals come before the folder is created, so a failed precondition leaves nothing on
    // disk.
    if (!picture.complete) return fail(std::string(kIncompleteConfigText));
    if (!folder) return no_data_folder();
    std::optional<std::uint32_t> own_node;
    if (picture.my_info) own_node = picture.my_info->my_node_num;
    VANTREL_TRY(vault::create_private_folders(*folder));
    const auto profile = build_channel_set(picture, canned_messages, ringtone);
    auto text = VANTREL_TRY_VALUE(write_configure_yaml(profile));
    auto bytes = VANTREL_TRY_VALUE(maybe_encrypt(text_bytes(text), passphrase, work_factor));
    secure_zero(text.data(), text.size());
    // The name is made of node and second only, so a second backup of the same radio within one
    // second replaces the first.
    const fs::path path = *folder / backup_file_name(own_node, seconds, encrypting(passphrase));
    // Kept like the user's own files: a link there is followed, a FIFO or device refused.
    VANTREL_TRY(write_through_sibling(path, bytes, vault::Links::follow));
    return path;
}

// With only the ringtone missing this reads "The radio didn't send its ringtone when asked, so the
// backup leaves it out."; canned messages, alone or with the ringtone, take "them".
std::optional<std::string> unread_extras_text(const radio::RadioExtras& extras,
                                              std::string_view document) {
    const bool canned = extras.canned_messages_unread;
    const bool ringtone = extras.ringtone_unread;
    if (!canned && !ringtone) return std::nullopt;
    const std::string what = canned && ringtone ? "its canned messages and its ringtone"
                             : canned           ? "its canned messages"
                                                : "its ringtone";
    return "The radio didn't send " + what + " when asked, so " + std::string(document) +
           " leaves " + (ringtone && !canned ? "it" : "them") + " out.";
}

runtime::Task<Result<WrittenBackup>> backup_radio_settings(std::shared_ptr<radio::Session> session,
                                                           std::optional<fs::path> folder,
                                                           std::optional<std::string> passphrase,
                                                           std::uint64_t seconds, int work_factor) {
    // Once a write in progress is in the picture.
    auto copying = changes::settled_radio_info(session);
    const radio::RadioInfo picture = co_await std::move(copying);
    auto reading = radio::read_extras(session, std::nullopt);
    const radio::RadioExtras extras = co_await std::move(reading);
    // The key's derivation (a second of CPU and 256 MiB for a passphrase) and the file's
    // writing go to the blocking pool: on the runtime's threads they would stall every task.
    auto writing = runtime::run_blocking([&] {
        return write_settings_backup(folder, picture, extras.canned_messages, extras.ringtone,
                                     passphrase, seconds, work_factor);
    });
    VANTREL_CO_TRY_ASSIGN(path, co_await std::move(writing));
    // Extras that couldn't be read don't fail the backup: the file is written without them, and
    // the sentence tells the caller what it lacks.
    co_return WrittenBackup{std::move(path), unread_extras_text(extras, "the backup")};
}

std::vector<BackupEntry> list_backups(const std::optional<fs::path>& folder) {
    std::vector<BackupEntry> entries;
    if (!folder) return entries;
    std::error_code ec;
    // The error code form doesn't throw for a folder that can't be opened. An error while stepping
    // through it ends the loop, and the entries found so far are still returned.
    fs::directory_iterator it(*folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (auto entry = parse_backup_entry(it->path())) entries.push_back(std::move(*entry));
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const BackupEntry& a, const BackupEntry& b) { return a.created > b.created; });
    return entries;
}

std::string backup_entries_json(const std::vector<BackupEntry>& entries) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object();
        w.key("path");
        w.string(e.path);
        w.key("name");
        w.string(e.name);
        w.key("node");
        w.string(e.node);
        w.key("created");
        w.u64(e.created);
        w.key("encrypted");
        w.boolean(e.encrypted);
        w.end_object();
    }
    w.end_array();
    return out;
}

// The length 4 keeps the NUL in the searched set; without it the view would end at the colon.
// Refusing separators and a leading dot, which covers "..", keeps the name to a direct entry of
// the folder.
Status delete_backup(const std::optional<fs::path>& folder, const std::string& name) {
    // A NUL would cut the name short, and remove another file.
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos ||
        name.starts_with("."))
        return fail(std::string(kNotABackupText));
    if (!folder) return no_data_folder();
    const fs::path path = *folder / name;
    // unlink, not remove: a folder of that name is refused, never emptied.
    if (::unlink(path.c_str()) != 0)
        return vault::file_error(vault::FileAction::remove, errno, path);
    return {};
}

// The match is exact and case-sensitive; an unknown name gives none, leaving the caller to choose
// what to do.
std::optional<ExportFormat> parse_export_format(std::string_view name) {
    if (name == "yaml") return ExportFormat::yaml;
    if (name == "binary") return ExportFormat::binary;
    return std::nullopt;
}

Result<Bytes> export_bytes(const proto::DeviceProfile& profile, ExportFormat format,
                           const std::optional<std::string>& passphrase, int work_factor) {
    if (format == ExportFormat::binary)
        return maybe_encrypt(proto::encode_device_profile(profile), passphrase, work_factor);
    auto text = VANTREL_TRY_VALUE(write_configure_yaml(profile));
    // The result is kept unopened until the text has been wiped, so the wipe also happens when
    // encryption fails.
    auto bytes = maybe_encrypt(text_bytes(text), passphrase, work_factor);
    secure_zero(text.data(), text.size());
    return bytes;
}

runtime::Task<Status> export_settings(std::shared_ptr<radio::Session> session, fs::path path,
                                      ExportFormat format, std::optional<std::string> passphrase,
                                      int work_factor) {
    // The path first: reading the radio takes seconds. The user's folder may be slow to
    // answer, so it is asked on the blocking pool, like the writing below.
    auto checking = runtime::run_blocking([&]() -> Status {
        VANTREL_TRY(vault::check_chosen_path(path));
        return vault::check_replace_target(path);
    });
    VANTREL_CO_TRY(co_await std::move(checking));
    // Once a write in progress is in the picture.
    auto copying = changes::settled_radio_info(session);
    const radio::RadioInfo picture = co_await std::move(copying);
    auto reading = radio::read_extras(session, std::nullopt);
    const radio::RadioExtras extras = co_await std::move(reading);
    // The profile is built by the same function as a backup's, so both formats of an export draw
    // on the same settings as a backup does.
    const auto profile = build_channel_set(picture, extras.canned_messages, extras.ringtone);
    // The encryption's key derivation and the file's writing, off the runtime's threads.
    auto writing = runtime::run_blocking([&]() -> Status {
        // Encoding and encryption finish before the target is touched, so a failure in either
        // leaves an existing file as it was.
        auto bytes = VANTREL_TRY_VALUE(export_bytes(profile, format, passphrase, work_factor));
        // The user's path: a symbolic link there is followed to the file it names.
        return write_through_sibling(path, bytes, vault::Links::follow);
    });
    co_return co_await std::move(writing);
}

}  // namespace vantrel::backup
