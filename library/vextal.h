/* The reporting library's public interface.
 *
 * An application that hears radio stations reports each one it hears with
 * VextalSeenCallsign; the library sends the reports over UDP to a collection
 * server (see docs/protocol.md). The lifecycle:
 *
 *   VextalInitialize(host, port)   once at start (and again to change server)
 *   VextalSeenCallsign(...)        for every station heard
 *   VextalTickle()                 every few seconds
 *   VextalUninitialize()           once at exit: sends what still waits
 *
 * Reports go out only during calls: when the reports waiting for one station
 * fill a datagram, when the oldest has waited 30 seconds (looked at by every
 * call, VextalTickle included), and at VextalUninitialize. A server that
 * acknowledges what it took (vextal-collector does) gets again, on a later
 * call, what it did not acknowledge in time. An application must therefore
 * call VextalTickle every few seconds.
 *
 * Texts are NUL-terminated UTF-16 on every platform, so the statistics record
 * has one layout everywhere and information lists travel unit for unit.
 *
 * Every operation may be called from any thread: one lock serializes them,
 * and the message that VextalGetInformation gives is that of the calling
 * thread's own last call. The functions use the C calling convention, which
 * is __cdecl on 32-bit Windows.
 *
 * Every result is a 32-bit code: negative on failure, zero or positive on
 * success. Each operation may also return -100 (out of memory) or -101 (an
 * internal error); the library's state is then unchanged. */
#ifndef VEXTAL_H
#define VEXTAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
/* UTF-16 code units on every platform: wchar_t on Windows, char16_t elsewhere */
typedef wchar_t VextalChar;
#define VEXTAL_CALL __cdecl
#ifdef VEXTAL_BUILDING
#define VEXTAL_API __declspec(dllexport)
#else
#define VEXTAL_API __declspec(dllimport)
#endif
#else
/* UTF-16 code units on every platform: wchar_t on Windows, char16_t elsewhere
 * (in C, the same 16 bits under the name C gives them in any version). */
#ifdef __cplusplus
typedef char16_t VextalChar;
#else
typedef uint_least16_t VextalChar;
#endif
#define VEXTAL_API __attribute__((visibility("default")))
#define VEXTAL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the flags word of VextalSeenCallsign. */
enum { FLAG_ALWAYS = 0x01, FLAG_TENTATIVE = 0x40, FLAG_TEST = 0x80 };

/* Filled by VextalGetStatistics; 664 bytes, little-endian. Counts are since
 * the first VextalInitialize after the last VextalUninitialize, and stop at
 * INT32_MAX rather than wrap around. */
typedef struct StatisticsRecord {
    VextalChar serverHost[256]; /* the server's host, as given (IPv6 without brackets) */
    VextalChar serverPort[32];  /* and its port */
    uint8_t connected;          /* 1 while the library has a socket to the server */
    uint8_t reserved[3];
    /* Once the server has acknowledged something, sent, sentA and sentB count
     * what it confirmed, and buffered everything not yet confirmed; before,
     * they count what was handed to the network, and what waits to be. */
    int32_t sent;               /* datagrams sent */
    int32_t buffered;           /* reports not yet sent (or not yet confirmed) */
    int32_t discarded;          /* reports dropped: duplicates, and the oldest when the buffer was full */
    int32_t last;               /* seconds since the last datagram was sent; -1 before the first */
    int32_t next;               /* seconds until the oldest waiting report is due to go; -1 when none waits */
    VextalChar callsign[24];    /* the local station's callsign of the latest report taken */
    int32_t sentA;              /* reports without FLAG_TEST sent */
    int32_t totalA;             /* reports without FLAG_TEST taken */
    int32_t sentB;              /* reports with FLAG_TEST sent */
    int32_t totalB;             /* reports with FLAG_TEST taken */
} StatisticsRecord;

#if defined(__cplusplus)
#define VEXTAL_STATIC_ASSERT(condition, what) static_assert(condition, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VEXTAL_STATIC_ASSERT(condition, what) _Static_assert(condition, what)
#else
/* C99: an array of negative size where the condition does not hold. */
#define VEXTAL_CONCATENATED(a, b) a##b
#define VEXTAL_CONCATENATE(a, b) VEXTAL_CONCATENATED(a, b)
#define VEXTAL_STATIC_ASSERT(condition, what) \
    typedef char VEXTAL_CONCATENATE(vextal_static_assert_, __LINE__)[(condition) ? 1 : -1]
#endif
VEXTAL_STATIC_ASSERT(sizeof(VextalChar) == 2, "wide texts are 16-bit");
VEXTAL_STATIC_ASSERT(sizeof(StatisticsRecord) == 664, "record size");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, serverHost) == 0, "serverHost");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, serverPort) == 512, "serverPort");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, connected) == 576, "connected");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, sent) == 580, "sent");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, buffered) == 584, "buffered");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, discarded) == 588, "discarded");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, last) == 592, "last");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, next) == 596, "next");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, callsign) == 600, "callsign");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, sentA) == 648, "sentA");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, totalA) == 652, "totalA");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, sentB) == 656, "sentB");
VEXTAL_STATIC_ASSERT(offsetof(StatisticsRecord, totalB) == 660, "totalB");
#undef VEXTAL_STATIC_ASSERT
#undef VEXTAL_CONCATENATE
#undef VEXTAL_CONCATENATED

/* Sets the collection server and opens a socket to it; called first, and
 * again (without VextalUninitialize) to change server: reports waiting, the
 * counters and the duplicate rule carry over. A null or empty host is
 * "localhost", a null or empty port 17760; an IPv6 address may be written in
 * brackets, "[::1]". The name is looked up on the caller's thread, which may
 * take seconds when the resolver is slow.
 *    0   ready; the message names the server and the address it resolved to
 *   -1   the port is not a number from 1 to 65535
 *   -2   the host could not be looked up or connected to; reports are still
 *        taken and wait, and the lookup is tried again, at most every 5 s,
 *        while they do
 *   -3   connected, but the reports that waited could not be sent yet */
VEXTAL_API int32_t VEXTAL_CALL VextalInitialize(const VextalChar* host, const VextalChar* port);

/* Sends every report that waits, and closes the socket; called once, last.
 * When the server acknowledges, it waits up to 10 seconds for what is out to
 * be confirmed, sending again as needed (and, from a server that has
 * acknowledged nothing yet, for a first acknowledgement until a quarter of a
 * second after the first datagram).
 *    0   every report taken was sent, and confirmed if the server
 *        acknowledges; the message counts them
 *   -1   not initialized, or some reports could not be sent or were never
 *        confirmed (the message says how many, and what the server or the
 *        network reported) */
VEXTAL_API int32_t VEXTAL_CALL VextalUninitialize(void);

/* Reports the remote station that remoteInformation describes, heard by the
 * local station that localInformation describes. Each list holds keyword and
 * value items, each ended by a NUL, and ends with an empty item (a further
 * NUL); a list of one item may instead separate keywords and values by
 * blanks, commas, semicolons or '='. The remote list must hold "callsign";
 * "frequency" (in hertz) and "mode" tell reports of one callsign apart. A
 * null local list is an empty one. flags: FLAG_* below.
 *    0   taken
 *    1   a duplicate, dropped: the same local and remote callsigns, band and
 *        mode were reported within 300 seconds (counted in discarded)
 *    2   taken; 10,000 reports waited, and the oldest not yet sent was
 *        dropped (when the server acknowledges, only after up to a second
 *        of waiting for room, which a live server gives)
 *    3   taken, but it could not be sent yet: it waits and goes on a later
 *        call (the message says why)
 *   -1   not initialized
 *   -2   a list breaks a rule (the message says which); nothing was taken
 *   -3   the report and its station do not fit one datagram */
VEXTAL_API int32_t VEXTAL_CALL VextalSeenCallsign(const VextalChar* remoteInformation,
                                                  const VextalChar* localInformation, uint32_t flags);

/* Fills record (size must be sizeof(StatisticsRecord), 664), after sending
 * what is due as every call does.
 *    0   filled
 *   -1   not initialized, or a wrong size or null record: record untouched
 *   -2   filled, but reports due could not be sent (they wait) */
VEXTAL_API int32_t VEXTAL_CALL VextalGetStatistics(StatisticsRecord* record, int32_t size);

/* Copies the message on this thread's last call into buffer, NUL-terminated
 * and cut to capacity characters, never between the halves of a surrogate
 * pair; an empty text when the call had nothing to say. The texts are for
 * people: act on result codes.
 *    0   copied
 *   -1   buffer is null or capacity is not positive */
VEXTAL_API int32_t VEXTAL_CALL VextalGetInformation(VextalChar* buffer, int32_t capacity);

/* Sends the reports that are due; to be called every few seconds.
 *    0   nothing due, or sent
 *   -1   not initialized, or reports due could not be sent (they wait) */
VEXTAL_API int32_t VEXTAL_CALL VextalTickle(void);

#ifdef __cplusplus
}
#endif

#endif
