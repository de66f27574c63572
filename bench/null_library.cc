// A library that does nothing, so that a benchmark measures the tool alone.
#include "vextal.h"

extern "C" {
VEXTAL_API int32_t VEXTAL_CALL VextalInitialize(const VextalChar*, const VextalChar*) { return 0; }
VEXTAL_API int32_t VEXTAL_CALL VextalUninitialize(void) { return 0; }
VEXTAL_API int32_t VEXTAL_CALL VextalSeenCallsign(const VextalChar*, const VextalChar*, uint32_t) { return 0; }
VEXTAL_API int32_t VEXTAL_CALL VextalGetStatistics(StatisticsRecord*, int32_t) { return 0; }
VEXTAL_API int32_t VEXTAL_CALL VextalGetInformation(VextalChar* buffer, int32_t capacity) {
    if (buffer != nullptr && capacity > 0) buffer[0] = 0;
    return 0;
}
VEXTAL_API int32_t VEXTAL_CALL VextalTickle(void) { return 0; }
}
