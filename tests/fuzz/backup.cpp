// The settings-file opener (configure YAML, its JSON form, our backup document, a binary device
// profile) and channel links. A profile that opens is exported as configure YAML, which opens
// again as the same profile.
#include "backup/backup_open.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "fuzz_target.h"
#include "proto/codec.h"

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
    fuzz::check(proto::encode_device_profile(*reopened) == proto::encode_device_profile(*profile),
                "an exported profile opens as another profile:\n" + *exported);
    return 0;
}
