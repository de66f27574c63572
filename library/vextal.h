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
 * Reports go out during calls: when the reports waiting for one local
 * station fill a datagram, when the oldest has waited 30 seconds (looked at
 * by every call, VextalTickle included), and at VextalUninitialize. A server
 * that answers (vextal-collector acknowledges what it stored, and says at
 * once what it holds while its store is slow) gets again, on a later call,
 * what its answers show lost, or what a probe time passed without an answer
 * for; one that has not yet answered gets a few datagrams first, and the
 * rest once it has (or, a plain listener, 3 seconds later, each datagram
 * once). Once a server answers, datagrams go to the system from a thread of
 * the library's own (where the system has one for it: Linux). An
 * application must therefore call VextalTickle every few seconds.
 *
 * Texts are NUL-terminated UTF-16 on every platform, so the statistics record
 * has one layout everywhere and information lists travel unit for unit; the
 * operations ending in Utf8 take and give UTF-8 instead, and a list there has
 * a length, so that it needs no NULs at its end. vextal.hpp puts those in
 * C++17 terms: Information for a list, and std::string for every text.
 *
 * Every operation may be called from any thread: one lock serializes them,
 * and the message that VextalGetInformation gives is that of the calling
 * thread's own last call. No call waits for the network while it holds the
 * lock but VextalSeenCallsign waiting for room, and VextalUninitialize
 * waiting for confirmations; the server's name is looked up on a thread of
 * the library's own. The functions use the C calling convention, which is
 * __cdecl on 32-bit Windows.
 *
 * Every result is a 32-bit code (VEXTAL_OK and the others below): negative
 * when the operation failed, and then the library's state is as it was; zero
 * or positive when it did its job, positive when there is more to know (the
 * message says it). Any operation may return VEXTAL_OUT_OF_MEMORY or
 * VEXTAL_INTERNAL_ERROR; VextalResultName names a code.
 *
 * Every name here begins with Vextal or VEXTAL_, but for the short names of
 * the flags and the statistics record (FLAG_TEST, StatisticsRecord), which
 * vextaltest and earlier programs use. Define VEXTAL_NO_SHORT_NAMES before
 * including this header to leave those out, and with them any clash with a
 * program's own names. */
#ifndef VEXTAL_H
#define VEXTAL_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header, and of the library built with it; the three
 * as one number, 10100 for 1.1.0, as VextalVersion gives the library's. */
#define VEXTAL_VERSION_MAJOR 1
#define VEXTAL_VERSION_MINOR 1
#define VEXTAL_VERSION_PATCH 0
#define VEXTAL_VERSION_NUMBER (VEXTAL_VERSION_MAJOR * 10000 + VEXTAL_VERSION_MINOR * 100 + VEXTAL_VERSION_PATCH)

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

/* VEXTAL_TEXT("callsign\0K1ABC\0") is a text of the library's units, here a
 * whole information list (the literal's own NUL ends it): L"..." on Windows,
 * u"..." elsewhere. Not in C99 outside Windows, which has no UTF-16 literal. */
#if defined(_WIN32)
#define VEXTAL_TEXT(text) L##text
#elif defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#define VEXTAL_TEXT(text) u##text
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the flags word of VextalSeenCallsign, which a report carries to the
 * server as they are. A bit not named here is refused: the report is taken
 * without it, and the call returns VEXTAL_UNKNOWN_FLAGS.
 *   VEXTAL_FLAG_ALWAYS     set it in every report, as vextaltest does; the library passes it
 *                          on and gives it no other meaning, and takes a report without it alike
 *   VEXTAL_FLAG_TENTATIVE  the callsign is in doubt (a weak decode): a firm report of the
 *                          station after a tentative one is no duplicate of it
 *   VEXTAL_FLAG_TEST       a test report, for trying a setup out: counted apart (sentB,
 *                          totalB), and no duplicate of a live report; applications leave it out */
enum {
    VEXTAL_FLAG_ALWAYS = 0x01,
    VEXTAL_FLAG_TENTATIVE = 0x40,
    VEXTAL_FLAG_TEST = 0x80
#ifndef VEXTAL_NO_SHORT_NAMES
    , FLAG_ALWAYS = VEXTAL_FLAG_ALWAYS,
    FLAG_TENTATIVE = VEXTAL_FLAG_TENTATIVE,
    FLAG_TEST = VEXTAL_FLAG_TEST
#endif
};

/* Result codes. Each means one thing; the operations below say which of them
 * they return. When more than one positive code holds, the call returns the
 * first of VEXTAL_OLDEST_DROPPED, VEXTAL_DATA_MISTAKE, VEXTAL_UNKNOWN_FLAGS,
 * VEXTAL_NOT_SENT_YET, and its message tells all of them. */
enum {
    VEXTAL_OK = 0,
    VEXTAL_DUPLICATE = 1,        /* the report was dropped as a duplicate (counted in discarded) */
    VEXTAL_OLDEST_DROPPED = 2,   /* taken; the buffer was full, and its oldest report not yet sent was dropped */
    VEXTAL_NOT_SENT_YET = 3,     /* done, but reports due could not be sent now; they wait (the message says why) */
    VEXTAL_DATA_MISTAKE = 4,     /* taken as given, but part of it looks wrong (the message says what) */
    VEXTAL_UNDELIVERED = 5,      /* closed, but reports were not sent, or sent and never confirmed */
    VEXTAL_UNKNOWN_FLAGS = 6,    /* taken without the bits of its flags word that this library does not know */
    VEXTAL_NOT_INITIALIZED = -1, /* VextalInitialize has not been called since the last VextalUninitialize */
    VEXTAL_BAD_ARGUMENT = -2,    /* an argument breaks a rule (the message says which); nothing was done */
    VEXTAL_TOO_LARGE = -3,       /* the report, or its local station, does not fit one datagram */
    VEXTAL_OUT_OF_MEMORY = -100,
    VEXTAL_INTERNAL_ERROR = -101
};

/* Filled by VextalGetStatistics; 664 bytes, little-endian. Counts are since
 * the first VextalInitialize after the last VextalUninitialize, and stop at
 * INT32_MAX rather than wrap around. */
typedef struct VextalStatisticsRecord {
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
    int32_t sentA;              /* reports without VEXTAL_FLAG_TEST sent */
    int32_t totalA;             /* reports without VEXTAL_FLAG_TEST taken */
    int32_t sentB;              /* reports with VEXTAL_FLAG_TEST sent */
    int32_t totalB;             /* reports with VEXTAL_FLAG_TEST taken */
} VextalStatisticsRecord;
#ifndef VEXTAL_NO_SHORT_NAMES
typedef VextalStatisticsRecord StatisticsRecord;
#endif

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
VEXTAL_STATIC_ASSERT(sizeof(VextalStatisticsRecord) == 664, "record size");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, serverHost) == 0, "serverHost");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, serverPort) == 512, "serverPort");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, connected) == 576, "connected");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, sent) == 580, "sent");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, buffered) == 584, "buffered");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, discarded) == 588, "discarded");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, last) == 592, "last");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, next) == 596, "next");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, callsign) == 600, "callsign");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, sentA) == 648, "sentA");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, totalA) == 652, "totalA");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, sentB) == 656, "sentB");
VEXTAL_STATIC_ASSERT(offsetof(VextalStatisticsRecord, totalB) == 660, "totalB");
#undef VEXTAL_STATIC_ASSERT
#undef VEXTAL_CONCATENATE
#undef VEXTAL_CONCATENATED

/* Sets the collection server; called first, and again (without
 * VextalUninitialize) to change server: reports waiting, the counters and
 * the duplicate rule carry over, and what the old server did not confirm
 * goes to the new one. A null or empty host is "localhost", a null or empty
 * port 17760; an IPv6 address may be written in brackets, "[::1]". A numeric
 * address is taken at once; a name is looked up in the background, and
 * reports wait for it (a failed lookup is tried again 5 s after it ended).
 * Every address the name has is tried in turn, until one acknowledges or,
 * at the last, takes the reports as a plain listener.
 *    VEXTAL_OK            ready, or looking the name up (the message says so)
 *    VEXTAL_NOT_SENT_YET  set, but no socket could be had, or reports due could not go
 *    VEXTAL_BAD_ARGUMENT  the port is not a number from 1 to 65535; the server is as it was */
VEXTAL_API int32_t VEXTAL_CALL VextalInitialize(const VextalChar* host, const VextalChar* port);

/* Sends every report that waits, and closes; called once, last. It waits
 * for the name's lookup, for a server that has shown nothing yet to
 * answer its first datagrams (until 3 seconds after the first went), and,
 * when it answers, for what is out to be confirmed, held ones included,
 * sending again as needed: until 10 seconds pass without an answer, 30 at
 * most. The message leads with the counts: "3 confirmed, 2 sent but never
 * confirmed, 1 not sent: ...", and names the address that confirmed where
 * it is not the server's own text.
 *    VEXTAL_OK               every report taken was sent, and confirmed if the server acknowledges
 *    VEXTAL_UNDELIVERED      some were not sent, or never confirmed (the message says why)
 *    VEXTAL_NOT_INITIALIZED  nothing to close */
VEXTAL_API int32_t VEXTAL_CALL VextalUninitialize(void);

/* Reports the remote station that remoteInformation describes, heard by the
 * local station that localInformation describes. Each list holds keyword and
 * value items, each ended by a NUL, and ends with an empty item (a further
 * NUL); a list of one item may instead separate keywords and values by
 * blanks, commas, semicolons or '='. The remote list must hold "callsign";
 * "frequency" (whole hertz) and "mode" tell reports of one callsign apart. A
 * null local list is an empty one. flags: VEXTAL_FLAG_* above.
 *    VEXTAL_OK               taken
 *    VEXTAL_DUPLICATE        dropped: the same local and remote callsigns, band, mode, and
 *                            tentative and test flags were reported within 300 seconds
 *    VEXTAL_OLDEST_DROPPED   taken; 10,000 reports were held, and the oldest not yet sent was
 *                            dropped (while the server confirms, only after waiting for room)
 *    VEXTAL_DATA_MISTAKE     taken, but the local list names no callsign, or the frequency is
 *                            not a whole number of hertz
 *    VEXTAL_NOT_SENT_YET     taken, but reports due could not go; they wait for a later call
 *    VEXTAL_NOT_INITIALIZED
 *    VEXTAL_BAD_ARGUMENT     a list breaks a rule; nothing was taken
 *    VEXTAL_UNKNOWN_FLAGS    taken, without the bits of flags that are not VEXTAL_FLAG_*
 *    VEXTAL_TOO_LARGE        the report, or the local station alone, does not fit one datagram;
 *                            nothing was taken */
VEXTAL_API int32_t VEXTAL_CALL VextalSeenCallsign(const VextalChar* remoteInformation,
                                                  const VextalChar* localInformation, uint32_t flags);

/* Fills record (size must be sizeof(VextalStatisticsRecord), 664), after sending
 * what is due as every call does.
 *    VEXTAL_OK               filled
 *    VEXTAL_NOT_SENT_YET     filled, but reports due could not go; they wait
 *    VEXTAL_NOT_INITIALIZED  record untouched
 *    VEXTAL_BAD_ARGUMENT     a wrong size or a null record: record untouched */
VEXTAL_API int32_t VEXTAL_CALL VextalGetStatistics(VextalStatisticsRecord* record, int32_t size);

/* Copies the message on this thread's last call into buffer, NUL-terminated
 * and cut to capacity characters, never between the halves of a surrogate
 * pair; an empty text when the call had nothing to say. The texts are for
 * people: act on result codes. VextalGetInformationLength says how much room
 * the whole message takes. This and the other calls that give the message
 * leave it as it is, and so do VextalResultName and VextalVersion.
 *    VEXTAL_OK            copied
 *    VEXTAL_BAD_ARGUMENT  buffer is null or capacity is not positive */
VEXTAL_API int32_t VEXTAL_CALL VextalGetInformation(VextalChar* buffer, int32_t capacity);

/* Sends the reports that are due, and again what the server did not
 * confirm in time; to be called every few seconds.
 *    VEXTAL_OK               nothing due, or sent
 *    VEXTAL_NOT_SENT_YET     reports due could not go; they wait
 *    VEXTAL_NOT_INITIALIZED */
VEXTAL_API int32_t VEXTAL_CALL VextalTickle(void);

/* The length of this thread's last message as VextalGetInformation gives it,
 * in UTF-16 units without the NUL: a capacity of one more holds it whole. A
 * message is kept whole up to 2,047 bytes of UTF-8; a longer one, which only
 * a very long text of the caller's can make, is cut there. */
VEXTAL_API int32_t VEXTAL_CALL VextalGetInformationLength(void);

/* VextalUninitialize waiting no longer than milliseconds in all, for the
 * lookup and for confirmations alike; 0 sends once what may go (to a server
 * that has not answered yet, its first few datagrams) and closes at once.
 * What was not confirmed by then counts as never confirmed.
 *    the results of VextalUninitialize, and
 *    VEXTAL_BAD_ARGUMENT     milliseconds is negative; nothing was closed */
VEXTAL_API int32_t VEXTAL_CALL VextalUninitializeWithin(int32_t milliseconds);

/* The operations in UTF-8, with the results and messages of those above. A
 * byte that starts no UTF-8 character stands for U+FFFD.
 *
 * VextalInitialize with NUL-terminated UTF-8 texts, null or empty as there. */
VEXTAL_API int32_t VEXTAL_CALL VextalInitializeUtf8(const char* host, const char* port);

/* VextalSeenCallsign with lists of UTF-8 bytes and their lengths in bytes:
 * keyword and value items, each separated from the next by a NUL (one after
 * the last may be given or left out), or one item of keyword=value words as
 * above. The length ends the list: "callsign\0K1ABC\0mode\0FT8", 23. No
 * keyword may be empty; a keyword whose value is empty is left out. A null
 * list of length 0 is empty.
 *    the results of VextalSeenCallsign, and
 *    VEXTAL_DATA_MISTAKE     taken, but a list was no UTF-8: U+FFFD stands for what was not
 *    VEXTAL_BAD_ARGUMENT     also an empty keyword, or a null list of a length other than 0 */
VEXTAL_API int32_t VEXTAL_CALL VextalSeenCallsignUtf8(const char* remoteInformation, size_t remoteLength,
                                                      const char* localInformation, size_t localLength,
                                                      uint32_t flags);

/* VextalGetInformation in UTF-8: the message copied into buffer, cut to
 * capacity - 1 bytes, never inside a character, and NUL-terminated. Returns
 * the whole message's length in bytes without the NUL, so that a result of
 * capacity or more says it was cut; buffer may be null when capacity is 0,
 * to ask for the length alone.
 *    0 or more            the whole message's length
 *    VEXTAL_BAD_ARGUMENT  capacity is negative, or buffer is null and capacity is not 0 */
VEXTAL_API int32_t VEXTAL_CALL VextalGetInformationUtf8(char* buffer, int32_t capacity);

/* The name of a result code, "VEXTAL_DUPLICATE" for 1, as a text that lives
 * as long as the library; "unknown result code" for a code it does not know. */
VEXTAL_API const char* VEXTAL_CALL VextalResultName(int32_t result);

/* The version of the library that runs, as VEXTAL_VERSION_NUMBER of the
 * header it was built with: a program built with a newer header can see
 * whether the library has what is newer. */
VEXTAL_API int32_t VEXTAL_CALL VextalVersion(void);

#ifdef __cplusplus
}
#endif

#endif
