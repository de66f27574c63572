/* Reports the stations an application hears, as an application would:
 * initialize once, report each station as it is heard, tickle the library
 * every few seconds (here after each station, to be quick), print the
 * statistics, and uninitialize at exit, which sends what still waits.
 *
 *   report [HOST [PORT]]     (default: localhost 17760)
 *
 * C99; the library's texts are UTF-16, made here from ASCII. */
#include <stdio.h>
#include <string.h>

#include <vextal.h>

/* An ASCII text as the library's units, NUL-terminated. */
static void Units(VextalChar* out, size_t capacity, const char* text) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < capacity; ++i) out[i] = (VextalChar)(unsigned char)text[i];
    out[i] = 0;
}

/* Keyword/value items, each ended by a NUL, and one more NUL after the last:
 * the library's information list. */
static void List(VextalChar* out, size_t capacity, const char* const* items, size_t count) {
    size_t at = 0, i;
    for (i = 0; i < count; ++i) {
        Units(out + at, capacity - at - 1, items[i]);
        while (out[at] != 0) ++at;
        ++at; /* past the item's NUL */
    }
    out[at] = 0;
}

/* The message on the call just made, if it has one or the call failed. */
static void Say(const char* operation, int32_t result) {
    VextalChar message[256];
    char text[256];
    size_t i;
    VextalGetInformation(message, 256);
    for (i = 0; message[i] != 0; ++i) text[i] = message[i] < 0x80 ? (char)message[i] : '?';
    text[i] = 0;
    if (text[0] != 0 || result < 0) printf("%s: %ld: %s\n", operation, (long)result, text);
}

int main(int argc, char** argv) {
    static const char* const station[] = {"callsign", "W1AW", "locator", "FN31"};
    static const char* const heard[][6] = {
        {"callsign", "K1ABC", "frequency", "14074000", "mode", "FT8"},
        {"callsign", "DL1XYZ", "frequency", "7074000", "mode", "FT8"},
        {"callsign", "JA1AAA", "frequency", "14075000", "mode", "CW"},
    };
    VextalChar host[256], port[32], local[128], remote[128];
    StatisticsRecord statistics;
    size_t n;
    int32_t result;

    Units(host, 256, argc > 1 ? argv[1] : "localhost");
    Units(port, 32, argc > 2 ? argv[2] : "17760");
    Say("VextalInitialize", VextalInitialize(host, port));
    List(local, 128, station, 4);
    for (n = 0; n < sizeof heard / sizeof heard[0]; ++n) {
        List(remote, 128, heard[n], 6);
        /* Test reports: a real application leaves FLAG_TEST out. */
        Say("VextalSeenCallsign", VextalSeenCallsign(remote, local, FLAG_ALWAYS | FLAG_TEST));
        Say("VextalTickle", VextalTickle());
    }
    result = VextalGetStatistics(&statistics, (int32_t)sizeof statistics);
    Say("VextalGetStatistics", result);
    if (result >= 0) {
        printf("taken %ld, buffered %ld, discarded %ld\n", (long)(statistics.totalA + statistics.totalB),
               (long)statistics.buffered, (long)statistics.discarded);
    }
    result = VextalUninitialize();
    Say("VextalUninitialize", result);
    return result < 0 ? 1 : 0;
}
