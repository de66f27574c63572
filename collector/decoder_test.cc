#include "decoder.h"

#include <gtest/gtest.h>

#include "report_line.h"

namespace {

const std::string kValid =
    R"({"v":1,"station":{"callsign":"W1AW","locator":"FN31"},"reports":[)"
    R"({"callsign":"K1ABC","flags":129,"time":1800000000,"info":{"note":"a \"q\" \\ \u0001 caf\u00e9"}},)"
    R"({"callsign":"K2XYZ","flags":1,"time":1800000001,"info":{}}]})";

TEST(Decoder, ReadsAValidDatagram) {
    ReceivedDatagram datagram;
    ASSERT_EQ(DecodeDatagram(kValid, datagram), "");
    EXPECT_EQ(datagram.station, (TextPairs{{"callsign", "W1AW"}, {"locator", "FN31"}}));
    ASSERT_EQ(datagram.reports.size(), 2u);
    EXPECT_EQ(datagram.reports[0].callsign, "K1ABC");
    EXPECT_EQ(datagram.reports[0].flags, 129u);
    EXPECT_EQ(datagram.reports[0].time, 1800000000);
    EXPECT_EQ(datagram.reports[0].info, (TextPairs{{"note", "a \"q\" \\ \x01 caf\xC3\xA9"}}));
    EXPECT_EQ(TextLine(datagram, datagram.reports[0], "127.0.0.1:5"),
              R"(2027-01-15T08:00:00Z 127.0.0.1:5 W1AW K1ABC flags=0x81 note="a \"q\" \\ \u0001 caf)"
              "\xC3\xA9\"");
}

TEST(Decoder, RefusesMalformedDatagrams) {
    struct Case {
        std::string bytes, error;
    } cases[] = {
        {"", "not a JSON document"},
        {"{", "not a JSON document"},
        {"[1]", "not a JSON object"},
        {R"({"v":2,"station":{},"reports":[]})", "not version 1"},
        {R"({"station":{},"reports":[]})", "not version 1"},
        {R"({"v":1,"station":{"a":1},"reports":[]})", "no valid station"},
        {R"({"v":1,"station":[],"reports":[]})", "no valid station"},
        {R"({"v":1,"station":{},"reports":[]})", "no reports"},
        {R"({"v":1,"station":{},"reports":{}})", "no reports"},
        {R"({"v":1,"station":{},"reports":[7]})", "a report is not an object"},
        {R"({"v":1,"station":{},"reports":[{"callsign":""}]})", "a report has no callsign"},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":-1,"time":0}]})", "report of K has no valid flags"},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":4294967296,"time":0}]})", "report of K has no valid flags"},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":1,"time":"now"}]})", "report of K has no time"},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":1,"time":0,"info":{"x":[]}}]})", "report of K has info that is not texts"},
        {"{\"v\":1,\"station\":{\"a\":\"\xFF\"},\"reports\":[]}", "not a JSON document"},
        {std::string(1201, ' '), "larger than 1200 bytes"},
        {std::string(600, '[') + std::string(600, ']'), "not a JSON object"},
    };
    for (const Case& c : cases) {
        ReceivedDatagram datagram;
        EXPECT_EQ(DecodeDatagram(c.bytes, datagram), c.error) << c.bytes.substr(0, 80);
    }
}

TEST(Decoder, RefusesEveryTruncationOfAValidDatagram) {
    for (size_t length = 0; length < kValid.size(); ++length) {
        ReceivedDatagram datagram;
        EXPECT_NE(DecodeDatagram(std::string_view(kValid).substr(0, length), datagram), "") << length;
    }
}

}  // namespace
