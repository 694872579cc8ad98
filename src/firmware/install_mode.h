// Update (the radio keeps its settings) or full install (the flash is erased first): the choice
// every road of a flash and the ESP32 image plan are shaped by.
#pragma once

namespace vantrel::firmware {

enum class InstallMode { Update = 0, Full = 1 };

}  // namespace vantrel::firmware
