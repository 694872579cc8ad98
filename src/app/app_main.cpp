/*
 * Sets up logging from the environment, logs a start and a stop line and returns 0.
 */
#include "app/app_main.h"

#include "log/log.h"

namespace vantrel::app {

int app_main() {
    log::init_from_env();
    static const log::Target lg{"vantrel_zozi_lib::app"};
    lg.info("Vantrel {} starting", VANTREL_VERSION);
    lg.info("Vantrel stopped");
    return 0;
}

}  // namespace vantrel::app
