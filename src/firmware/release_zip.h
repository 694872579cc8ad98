// A release archive (".zip" with one ".mt.json" manifest per board and the files they list):
// the build that fits the request, taken out in memory as a UF2 file or ESP32 images.
#pragma once

#include <string>
#include <string_view>

#include "discovery/usb_table.h"
#include "firmware/flash_events.h"
#include "firmware/flash_request.h"
#include "firmware/manifest.h"
#include "firmware/prepared_image.h"
#include "runtime/event_sink.h"
#include "util/result.h"
#include "util/secure.h"

namespace vantrel::firmware {

// The chip family of a radio, as the device list guesses it.
using ChipFamily = discovery::BoardFamily;

// The archive is held for the call only; progress goes out as "prepare" events on `sink`.
Result<PreparedImage> extract_release_zip(Bytes archive, const EventSink& sink,
                                          const FlashRequest& request, ChipFamily family);

// The manifest of `board` among the names: its base name is "firmware-{board}-" and a digit.
bool manifest_matches_board(std::string_view entry_name, std::string_view board);

// The shared tail of a release from the server or an archive: the UF2 road or the ESP32 road by
// the radio's chip and the manifest's "mcu".
bool takes_esp32_road(ChipFamily family, const BoardManifest& manifest);

// The first listed file whose name ends ".uf2" (lower case), or none.
const ManifestFile* first_uf2_file(const BoardManifest& manifest);

}  // namespace vantrel::firmware
