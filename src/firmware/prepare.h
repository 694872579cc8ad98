// Image preparation: the request's firmware (a chosen ".bin", ".uf2" or release ".zip", or a
// published release) turned into the exact image a road writes.
#pragma once

#include <string_view>

#include "firmware/firmware.h"
#include "firmware/flash_request.h"
#include "firmware/prepared_image.h"
#include "firmware/release_zip.h"
#include "runtime/task.h"

namespace vantrel::firmware {

// A release request that names no board, refused before anything is downloaded.
inline constexpr std::string_view kNoBoardChosen = "Choose which board this is first";

// The file's name as messages show it: the last component of the path (trailing separators
// passed over), invalid text replaced by U+FFFD; "" for a root or a ".." ending.
std::string firmware_file_name(std::string_view path);

// The whole of a file the person chose (at most `max_chosen_file_bytes`), or a sentence naming
// the file.
runtime::Task<Result<Bytes>> read_chosen_firmware(const Firmware& fw, std::string path);

// "Couldn't read {name}: {cause}".
Error couldnt_read_firmware_error(std::string_view name, std::string_view cause);

runtime::Task<Result<PreparedImage>> prepare_firmware_image(const Firmware& fw,
                                                            const EventSink& sink,
                                                            const FlashRequest& request,
                                                            ChipFamily family);

}  // namespace vantrel::firmware
