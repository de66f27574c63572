/*
 * Feeds Complaints refusals at made-up times and checks the exact lines told and the time the next
 * is due.
 */
#include "complaints.h"

#include <gtest/gtest.h>

#include "recording_console.h"

namespace {

using Events = std::vector<std::string>;

TEST(Complaints, TellsACauseAtMostOnceASecondWithTheCountAndTheLastOfThem) {
    RecordingConsole record;
    Complaints complaints(record);
    // 1000 refusals from 5000 to 5999, of 1 to 1000 bytes: the first is told, 999 are held, and
    // the last has 1000 bytes.
    for (int64_t n = 0; n < 1000; ++n) {
        complaints.Add(Fault::NotJson, 5000 + n, 1 + static_cast<size_t>(n), "127.0.0.1:9", "not a JSON document");
    }
    complaints.Add(Fault::TooLarge, 5500, 1300, "[::1]:7", "larger than 1200 bytes");
    EXPECT_EQ(record.Take(), (Events{"notice malformed datagram of 1 bytes from 127.0.0.1:9: not a JSON document",
                                     "notice malformed datagram of 1300 bytes from [::1]:7: larger than 1200 bytes"}))
        << "the first of each cause at once";
    EXPECT_EQ(complaints.Due(), 6000);
    complaints.Tick(5999);
    EXPECT_EQ(record.Take(), Events{});
    complaints.Tick(6000);
    EXPECT_EQ(record.Take(), (Events{"notice 999 more malformed datagrams (not JSON), the last of 1000 bytes from "
                                     "127.0.0.1:9: not a JSON document"}));
    EXPECT_EQ(complaints.Due(), INT64_MAX);
    complaints.Add(Fault::NotJson, 6500, 3, "127.0.0.1:9", "not a JSON object");
    // The line at 6000 keeps the cause quiet until 7000. So 6500 is held, and 7100, past that, is
    // told together with it without a Tick.
    complaints.Add(Fault::NotJson, 7100, 4, "127.0.0.1:9", "not a JSON object");
    EXPECT_EQ(record.Take(), (Events{"notice 2 more malformed datagrams (not JSON), the last of 4 bytes from "
                                     "127.0.0.1:9: not a JSON object"}))
        << "held until a second after the line before, then told with the one that comes after it";
    complaints.Add(Fault::NotJson, 7200, 5, "127.0.0.1:9", "not a JSON object");
    // 7200 is within a second of the line at 7100, so only Flush tells it.
    complaints.Flush();
    EXPECT_EQ(record.Take(), (Events{"notice 1 more malformed datagram (not JSON), the last of 5 bytes from "
                                     "127.0.0.1:9: not a JSON object"}))
        << "nothing held is left untold at the end";
    // All refusals count, told at once or held: 1000, then 3 more.
    EXPECT_EQ(complaints.Count(Fault::NotJson), 1003);
    EXPECT_EQ(complaints.Count(Fault::TooLarge), 1);
}

}  // namespace
