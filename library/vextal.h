/* The reporting library's public interface.
 *
 * Texts are NUL-terminated UTF-16 on every platform, so the statistics record
 * has one layout everywhere and information lists travel unit for unit.
 * The library is single-threaded: call it from one thread only. */
#ifndef VEXTAL_H
#define VEXTAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
/* UTF-16 code units on every platform: wchar_t on Windows, char16_t elsewhere */
typedef wchar_t VextalChar;
#ifdef VEXTAL_BUILDING
#define VEXTAL_API __declspec(dllexport)
#else
#define VEXTAL_API __declspec(dllimport)
#endif
#else
#ifndef __cplusplus
#include <uchar.h>
#endif
/* UTF-16 code units on every platform: wchar_t on Windows, char16_t elsewhere */
typedef char16_t VextalChar;
#define VEXTAL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the flags word of VextalSeenCallsign. */
enum { FLAG_ALWAYS = 0x01, FLAG_TENTATIVE = 0x40, FLAG_TEST = 0x80 };

/* Filled by VextalGetStatistics; 664 bytes, little-endian. */
typedef struct StatisticsRecord {
    VextalChar serverHost[256];
    VextalChar serverPort[32];
    uint8_t connected;
    uint8_t reserved[3];
    int32_t sent;
    int32_t buffered;
    int32_t discarded;
    int32_t last;
    int32_t next;
    VextalChar callsign[24];
    int32_t sentA;
    int32_t totalA;
    int32_t sentB;
    int32_t totalB;
} StatisticsRecord;

#ifdef __cplusplus
#define VEXTAL_STATIC_ASSERT(condition, what) static_assert(condition, what)
#else
#define VEXTAL_STATIC_ASSERT(condition, what) _Static_assert(condition, what)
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

/* Every operation returns a result code: negative on failure. After each one,
 * VextalGetInformation yields its message (empty when there is none). */
VEXTAL_API int32_t VextalInitialize(const VextalChar* host, const VextalChar* port);
VEXTAL_API int32_t VextalUninitialize(void);
VEXTAL_API int32_t VextalSeenCallsign(const VextalChar* remoteInformation,
                                      const VextalChar* localInformation, uint32_t flags);
VEXTAL_API int32_t VextalGetStatistics(StatisticsRecord* record, int32_t size);
VEXTAL_API int32_t VextalGetInformation(VextalChar* buffer, int32_t capacity);
VEXTAL_API int32_t VextalTickle(void);

#ifdef __cplusplus
}
#endif

#endif
