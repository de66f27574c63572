/* Reports the stations an application hears, as an application would:
 * initialize once, report each station as it is heard, tickle the library
 * every few seconds (here after each station, to be quick), print the
 * statistics, and uninitialize at exit, which sends what still waits.
 *
 *   report [HOST [PORT]]     (default: localhost 17760)
 *
 * C99 or later, in UTF-8 throughout: the arguments go to the library as they
 * come (UTF-8 on Linux; on Windows the ANSI code page, which agrees for a
 * host and port in ASCII), the lists are literals of keyword and value
 * items separated by NULs, whose length ends them, and the messages come
 * back as UTF-8. */
#include <stdio.h>

#include <vextal.h>

/* A list and its length: the bytes of the literal, without its own NUL. */
struct List {
    const char* bytes;
    size_t length;
};
#define LIST(text) {text, sizeof text - 1}

/* The message on the call just made, if it has one or the call did not simply succeed. */
static int32_t Say(const char* operation, int32_t result) {
    char message[512];
    VextalGetInformationUtf8(message, (int32_t)sizeof message);
    if (message[0] != 0 || result != VEXTAL_OK) printf("%s: %s: %s\n", operation, VextalResultName(result), message);
    return result;
}

int main(int argc, char** argv) {
    /* A value that starts with a digit begins a literal of its own, so that
     * "\0" and the digit do not make one octal escape. */
    static const struct List station = LIST("callsign\0W1AW\0locator\0FN31");
    static const struct List heard[] = {
        LIST("callsign\0K1ABC\0mode\0FT8\0comment\0Grüße aus Köln\0frequency\0" "14074000"),
        LIST("callsign\0DL1XYZ\0mode\0FT8\0frequency\0" "7074000"),
        LIST("callsign\0JA1AAA\0mode\0CW\0frequency\0" "14075000"),
    };
    VextalStatisticsRecord statistics;
    size_t n;

    printf("vextal.h %d.%d.%d, library %ld\n", VEXTAL_VERSION_MAJOR, VEXTAL_VERSION_MINOR, VEXTAL_VERSION_PATCH,
           (long)VextalVersion());
    Say("VextalInitialize", VextalInitializeUtf8(argc > 1 ? argv[1] : NULL, argc > 2 ? argv[2] : NULL));
    for (n = 0; n < sizeof heard / sizeof heard[0]; ++n) {
        /* Test reports: a real application leaves VEXTAL_FLAG_TEST out. */
        Say("VextalSeenCallsign", VextalSeenCallsignUtf8(heard[n].bytes, heard[n].length, station.bytes,
                                                         station.length, VEXTAL_FLAG_ALWAYS | VEXTAL_FLAG_TEST));
        Say("VextalTickle", VextalTickle());
    }
    if (Say("VextalGetStatistics", VextalGetStatistics(&statistics, (int32_t)sizeof statistics)) >= 0) {
        printf("taken %ld, buffered %ld, discarded %ld\n", (long)(statistics.totalA + statistics.totalB),
               (long)statistics.buffered, (long)statistics.discarded);
    }
    /* VEXTAL_OK: every report confirmed (or, to a plain listener, sent). */
    return Say("VextalUninitialize", VextalUninitialize()) == VEXTAL_OK ? 0 : 1;
}
