// The fixed description of the desktop application: identity, the main window and the
// content-security policy under which the page runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/assets.h"

namespace vantrel::app {

struct WindowDef {
    std::string label;
    std::string url;  // the page, relative to the application's origin
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::vector<WindowDef> windows;
    std::string csp;
    // "sha256-..." digests of the script files, added to the policy when the page is served.
    std::vector<std::string> script_hashes;
    AssetTable assets;
};

AppContext make_app_context(AssetTable assets);

// The base policy: six directives joined by "; ".
std::string base_csp();
// The policy as served with the page: the base policy with a script-src of 'self' and the
// quoted script digests.
std::string served_csp(const AppContext& context);

}  // namespace vantrel::app
