// Opening addresses and folders with the desktop's own programs: a web address, mail or phone
// link in its default handler, a file shown in its folder by the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantrel::platform {

class Opener {
  public:
    using Done = std::function<void(Status)>;
    virtual ~Opener() = default;
    // Opens a mailto:, tel:, http: or https: address; any other address is refused.
    virtual void open_url(const std::string& url, Done done) = 0;
    // Shows the folder holding `path` with the file selected where the file manager can, else
    // opens the folder. The path must be absolute.
    virtual void reveal_item(const std::filesystem::path& path, Done done) = 0;
};

// Success for the addresses an Opener opens: mailto:, tel:, http: and https:, in any case.
Status check_openable_url(std::string_view url);
// Success for a path an Opener shows: an absolute one.
Status check_revealable_path(const std::filesystem::path& path);

// The desktop's opener (GIO's default handlers and the file manager's D-Bus interface). Call it
// on a thread whose GLib main context runs; nothing blocks, and `done` runs on that context later.
std::shared_ptr<Opener> desktop_opener();

}  // namespace vantrel::platform
