#include "main/app_main.h"

int main() {
    return vantrel::app_main();
}
