// The interface commands of the offline map library: map_list, map_cancel and map_delete, each
// on the Maps state under "maps".
#pragma once

#include "app/dispatcher.h"

namespace vantrel::maps {

void register_maps_commands(app::CommandTable& table);

}  // namespace vantrel::maps
