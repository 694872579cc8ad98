// The settings-file opener (configure YAML, its JSON form, our backup document, a binary device
// profile) and channel links. A profile that opens is exported as configure YAML, which opens
// again, and after that first tidying opens as the same profile each time.
#include "backup/backup_open.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "fuzz_target.h"

namespace {
namespace backup_fuzz {

using namespace vantrel;

// The profile's export opened again, or why not.
Result<proto::DeviceProfile> reopen(const std::string& exported) {
    auto opened = backup::open_backup_file(fuzz::bytes_of(exported), std::nullopt);
    fuzz::check(opened.ok(), "an exported profile does not open again: " +
                                 (opened.ok() ? std::string() : opened.message()) + "\n" + exported);
    return opened;
}

}  // namespace backup_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(backup) {
    using namespace vantrel;
    (void)backup::decode_channel_link(fuzz::text_of(data, size));
    // Without a passphrase: the age format has its own harness, and scrypt is slow by design.
    auto profile = backup::open_backup_file({data, size}, std::nullopt);
    if (!profile) return 0;
    // Export refuses enumeration numbers the schema doesn't name and texts that aren't UTF-8.
    auto exported = backup::write_configure_yaml(*profile);
    if (!exported) return 0;
    // The first opening may tidy what the export kept (names are trimmed, an empty one is none,
    // sections of defaults are left out); from then on the export stays the same.
    auto tidied = backup::write_configure_yaml(*backup_fuzz::reopen(*exported));
    fuzz::check(tidied.ok(), "a reopened profile does not export");
    auto again = backup::write_configure_yaml(*backup_fuzz::reopen(*tidied));
    fuzz::check(again.ok() && *again == *tidied,
                "an exported profile opens as another profile:\n" + *tidied);
    return 0;
}
