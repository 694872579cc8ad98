/*
 * Hands control to app_main and returns its result as exit status.
 */
#include "app/app_main.h"

int main() {
    return vantrel::app::app_main();
}
