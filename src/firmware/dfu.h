// The Nordic DFU package of an nRF52 update: its init packet and application image.
#pragma once

#include <span>

#include "util/result.h"
#include "util/secure.h"

namespace vantrel::firmware {

struct DfuPackage {
    Bytes init_packet;        // at least 1 byte
    Bytes application_image;  // more than 1,024 bytes
};

// Reads the package held in memory; touches no file and keeps nothing.
Result<DfuPackage> read_dfu_package(std::span<const std::uint8_t> bytes);

}  // namespace vantrel::firmware
