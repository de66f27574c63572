/* A program's own FLAG_TEST and StatisticsRecord beside the library's
 * header: with VEXTAL_NO_SHORT_NAMES defined they meet nothing there, and
 * without it they clash. Compiled as C and as C++. */
#define FLAG_TEST 4
#include "vextal.h"

struct StatisticsRecord {
    int mine;
};

int Use(void);
int Use(void) {
    VextalStatisticsRecord record;
    struct StatisticsRecord own = {FLAG_TEST};
    return VextalGetStatistics(&record, (int32_t)sizeof record) + own.mine + VEXTAL_FLAG_TEST;
}
