// The settings-file opener (configure YAML, its JSON form, our backup document, a binary device
// profile) and channel links. A profile that opens is exported as configure YAML, which opens
// again, and after that first tidying opens as the same profile each time.
#include <nlohmann/json.hpp>

#include "backup/backup_document.h"
#include "backup/backup_open.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "backup/yaml_tree.h"
#include "fuzz_target.h"

namespace {
namespace backup_fuzz {

using namespace vantrel;

// The profile's export opened again, or why not.
Result<proto::DeviceProfile> reopen(const std::string& exported) {
    auto opened = backup::open_backup_file(fuzz::bytes_of(exported), std::nullopt);
    fuzz::check(opened.ok(), "an exported profile does not open again: " +
                                 (opened.ok() ? std::string() : opened.message()) + "\n" +
                                 exported);
    return opened;
}

// An export with every "base64:" prefix taken off its texts: the reader takes one off
// every text at each opening (configure files mark bytes so), a name that begins with it too.
// Compared as text, where a NaN equals itself.
std::string without_prefixes(const std::string& exported) {
    auto tree = backup::parse_yaml_document(exported);
    fuzz::check(tree.ok(), "an export is not YAML");
    std::string text = backup::yaml_block_text(*tree);
    for (;;) {
        backup::strip_base64_prefixes(*tree);
        std::string stripped = backup::yaml_block_text(*tree);
        if (stripped == text) return text;
        text = std::move(stripped);
    }
}

}  // namespace backup_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(backup) {
    using namespace vantrel;
    (void)backup::decode_channel_link(fuzz::text_of(data, size));
    // Without a passphrase: the age format has its own harness, and scrypt is slow by design.
    auto profile = backup::open_backup_file({data, size}, std::nullopt);
    if (!profile) return 0;
    // Export refuses texts that aren't UTF-8.
    auto exported = backup::write_configure_yaml(*profile);
    if (!exported) return 0;
    // The first opening may tidy what the export kept (names are trimmed, an empty one is none,
    // sections of defaults are left out); from then on the export stays the same, but for the
    // "base64:" prefixes each opening takes off.
    const auto reopened = backup_fuzz::reopen(*exported);
    auto tidied = backup::write_configure_yaml(*reopened);
    fuzz::check(tidied.ok(), "a reopened profile does not export");
    // A name that still begins with "base64:" loses it, and then its white space, at each
    // opening: a text of that kind shrinks a little each time, and that is all.
    for (const auto* text : {&reopened->long_name, &reopened->short_name, &reopened->channel_url,
                             &reopened->canned_messages, &reopened->ringtone})
        if (*text && (*text)->starts_with("base64:")) return 0;
    auto again = backup::write_configure_yaml(*backup_fuzz::reopen(*tidied));
    fuzz::check(again.ok() &&
                    backup_fuzz::without_prefixes(*again) == backup_fuzz::without_prefixes(*tidied),
                "an exported profile opens as another profile:\n" + *tidied);
    return 0;
}
