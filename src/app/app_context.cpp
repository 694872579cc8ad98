#include "app/app_context.h"

#include "vault/application_id.h"

namespace vantrel::app {

std::string base_csp() {
    // The two http origins are the web view's form of the ipc and tiles schemes on platforms
    // that cannot serve custom schemes directly; they are harmless here.
    return "default-src 'self'; "
           "img-src 'self' data: asset: blob:; "
           "style-src 'self' 'unsafe-inline'; "
           "connect-src ipc: http://ipc.localhost tiles: http://tiles.localhost 'self'; "
           "worker-src 'self' blob:; "
           "child-src blob:";
}

std::string served_csp(const AppContext& context) {
    std::string csp = context.csp + "; script-src 'self'";
    for (const auto& hash : context.script_hashes) csp += " '" + hash + "'";
    return csp;
}

AppContext make_app_context(AssetTable assets) {
    AppContext c;
    c.product_name = "Vantrel";
    c.version = VANTREL_VERSION;
    c.identifier = vault::kApplicationId;
    c.package_name = "vantrel-mesh";
    c.description = "Vantrel, a desktop application for running Meshtastic radios.";
    c.windows.push_back(WindowDef{"main", "index.html", "Vantrel", 1200, 780, 360, 460});
    c.csp = base_csp();
    c.script_hashes.assign(assets.script_hashes.begin(), assets.script_hashes.end());
    c.assets = assets;
    return c;
}

}  // namespace vantrel::app
