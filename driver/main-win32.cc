// The entry on Windows: the runtime hands over the arguments as wide texts.
#include "entry.h"

int wmain(int argc, wchar_t** argv) {
    return DriverMain(argc, argv);
}
