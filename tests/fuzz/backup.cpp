// The settings-file opener (configure YAML, its JSON form, our backup document, a binary device
// profile) and channel links. A profile that opens is exported as configure YAML, which opens
// again as a profile exported as the same text.
#include "backup/backup_open.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "fuzz_target.h"

VANTREL_FUZZ_TARGET(backup) {
    using namespace vantrel;
    const std::span<const std::uint8_t> bytes(data, size);
    (void)backup::decode_channel_link(fuzz::text_of(data, size));
    // Without a passphrase: the age format has its own harness, and scrypt is slow by design.
    auto profile = backup::open_backup_file(bytes, std::nullopt);
    if (!profile) return 0;
    auto exported = backup::write_configure_yaml(*profile);
    // Export refuses enumeration numbers the schema doesn't name and texts that aren't UTF-8.
    if (!exported) return 0;
    auto reopened = backup::open_backup_file(fuzz::bytes_of(*exported), std::nullopt);
    fuzz::check(reopened.ok(), "an exported profile does not open again: " +
                                   (reopened.ok() ? std::string() : reopened.message()) + "\n" +
                                   *exported);
    // Compared as exported: the export leaves out sections that hold only defaults.
    auto again = backup::write_configure_yaml(*reopened);
    fuzz::check(again.ok() && *again == *exported,
                "an exported profile opens as another profile:\n" + *exported);
    return 0;
}
