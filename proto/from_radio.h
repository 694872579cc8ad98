// Frames from the radio: `decode_from_radio` (generated, proto/codec.h) and the deep copies
// that every holder of a received frame takes.
//
// Values that the radio sends and that a consumer later uses to index a table or size a buffer
// are passed through exactly as read, unchecked: `LoRaRegionPresets.group_index` (into
// `LoRaRegionPresetMap.groups`), the `DisplayFrame` geometry (`width`, `height`, `offset`,
// `total_size`, `rect_*`), `DisplayPalette.region_offset` and `region_total`,
// `MyNodeInfo.nodedb_count`, `Channel.index`. Consumers bound-check them before use.
//
// Records carry secrets (private keys, channel keys, session passkeys, the MQTT password, PIN
// codes); nothing formats a record for the log, and nothing may.
#pragma once

#include "proto/codec.h"

namespace vantrel::proto {

// Records own every text, byte string, list and nested record they hold, so a copy shares
// nothing with its source.
inline FromRadio clone_from_radio(const FromRadio& frame) {
    return frame;
}
inline ZoziPacket clone_zozi_packet(const ZoziPacket& packet) {
    return packet;
}

}  // namespace vantrel::proto
