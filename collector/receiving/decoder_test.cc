/*
 * These tests feed whole datagrams, as literal JSON, through one shared decoder and compare the
 * fields, the exact refusal text and the Fault with what is expected. The later ones turn to
 * output: how a received text is escaped or quoted when it is written. Texts in a ReceivedDatagram
 * are views into the shared decoder, so each test checks them before it decodes again.
 */
#include "decoder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "escape.h"
#include "report_line.h"

namespace {

const std::string kValid =
    R"({"v":1,"station":{"callsign":"W1AW","locator":"FN31"},"reports":[)"
    R"({"callsign":"K1ABC","flags":129,"time":1800000000,"info":{"note":"a \"q\" \\ \u0001 caf\u00e9"}},)"
    R"({"callsign":"K2XYZ","flags":1,"time":1800000001,"info":{}}]})";

// Why it is refused, empty when it is not; fault gets the cause.
std::string DecodeDatagram(std::string_view bytes, ReceivedDatagram& datagram, Fault* fault = nullptr) {
    // Static, because the views in datagram must outlive this call. Sharing it also means that a
    // refused datagram comes before a valid one in the same decoder, so state left over from one
    // would show in the next.
    static DatagramDecoder decoder;
    std::string why;
    Fault found = decoder.Decode(bytes, datagram, why);
    if (fault != nullptr) *fault = found;
    // Holds for every call in these tests: a reason is given exactly when there is a fault. The
    // callers can therefore take an empty string as success.
    EXPECT_EQ(found == Fault::None, why.empty()) << why;
    return why;
}

// A report owns the half-open range from infoBegin to infoEnd of the shared list; equal ends mean
// no pairs. The pairs are copied, but their texts are still views into the decoder.
TextPairs Info(const ReceivedDatagram& datagram, const ReceivedReport& report) {
    return TextPairs(datagram.info.begin() + static_cast<ptrdiff_t>(report.infoBegin),
                     datagram.info.begin() + static_cast<ptrdiff_t>(report.infoEnd));
}

TEST(Decoder, ReadsAValidDatagram) {
    ReceivedDatagram datagram;
    ASSERT_EQ(DecodeDatagram(kValid, datagram), "");
    EXPECT_EQ(datagram.station, (TextPairs{{"callsign", "W1AW"}, {"locator", "FN31"}}));
    ASSERT_EQ(datagram.reports.size(), 2u);
    EXPECT_EQ(datagram.reports[0].callsign, "K1ABC");
    EXPECT_EQ(datagram.reports[0].flags, 129u);
    EXPECT_EQ(datagram.reports[0].time, 1800000000);
    EXPECT_EQ(Info(datagram, datagram.reports[0]), (TextPairs{{"note", "a \"q\" \\ \x01 caf\xC3\xA9"}}));
    EXPECT_EQ(Info(datagram, datagram.reports[1]), TextPairs{});
    std::string line;
    UtcTimes times;
    // The line starts with the time of receipt, 1800000003 (08:00:03), and then the report's own
    // time, 1800000000 (08:00:00). Flags are written in hex: 129 is 128 + 1, so 0x81.
    AppendTextLine(line, ViewOf(datagram, datagram.reports[0], "127.0.0.1:5", 1800000003), times);
    // The expected text changes from a raw to an ordinary literal before the last letter, since a
    // raw one would keep \xC3 as four characters. The control character is written escaped, the
    // accented letter as its own bytes.
    EXPECT_EQ(line, R"(2027-01-15T08:00:03Z 2027-01-15T08:00:00Z 127.0.0.1:5 W1AW K1ABC flags=0x81 note="a \"q\" \\ \u0001 caf)"
                    "\xC3\xA9\"\n");
}

// Any time a sender gives is written, the ends of the range included.
TEST(UtcTimes, WritesEveryTimeTheEndsOfTheRangeIncluded) {
    UtcTimes times;  // asked first for the time its empty slots were marked with
    EXPECT_EQ(times.Text(INT64_MIN), "-292277022657-01-27T08:29:52Z");
    EXPECT_EQ(times.Text(0), "1970-01-01T00:00:00Z");
    // Times before 1970 must round down to the day, not towards zero: -1 is day -1 and second
    // 86399 of it, so 23:59:59 on the day before.
    EXPECT_EQ(times.Text(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(times.Text(INT64_MAX), "292277026596-12-04T15:30:07Z");
}

TEST(Decoder, ReadsTheSessionAndSequenceOfVersions2And3) {
    for (int version : {2, 3}) {
        ReceivedDatagram datagram;
        // The session is hex in either case, with leading zeros. The sequence is 2^64 - 1, which
        // neither a signed 64-bit integer nor a double holds exactly. An empty station and a
        // report without info are both accepted.
        ASSERT_EQ(DecodeDatagram(R"({"v":)" + std::to_string(version) +
                                     R"(,"session":"00000000DEADbeef","seq":18446744073709551615,"station":{},)"
                                     R"("reports":[{"callsign":"K","flags":1,"time":5}]})",
                                 datagram),
                  "");
        EXPECT_EQ(datagram.version, version);
        EXPECT_EQ(datagram.session, 0xdeadbeefu);
        EXPECT_EQ(datagram.sequence, UINT64_MAX);
        // The same struct is used again, so its member defaults do not apply a second time: the
        // decoder itself has to set version back to 1.
        ASSERT_EQ(DecodeDatagram(kValid, datagram), "");
        EXPECT_EQ(datagram.version, 1);
    }
}

TEST(Decoder, TakesTheLastOfAKeyGivenTwiceAsJsonReadersDo) {
    ReceivedDatagram datagram;
    // Were the first "v" taken, this would be refused as a version 2 datagram without a session.
    ASSERT_EQ(DecodeDatagram(R"({"v":2,"v":1,"station":{"a":"1","b":"2","a":"3"},"reports":[)"
                             R"({"callsign":"K","callsign":"K2","flags":1,"time":5,"info":{"x":"1"},"info":{"y":"2"}}]})",
                             datagram),
              "");
    // The later value replaces the earlier one in place: "a" becomes 3 but stays ahead of "b".
    EXPECT_EQ(datagram.station, (TextPairs{{"a", "3"}, {"b", "2"}}));
    EXPECT_EQ(datagram.reports[0].callsign, "K2");
    // A second info replaces the first as a whole; the two are not merged, so x is gone.
    EXPECT_EQ(Info(datagram, datagram.reports[0]), (TextPairs{{"y", "2"}}));
}

TEST(Decoder, RefusesMalformedDatagrams) {
    // Many of these have several faults and so fix the order of the checks: version, session,
    // sequence number, station, reports. For example, version 2 without session, sequence number
    // or reports is refused for its session.
    struct Case {
        // Some cases sit right at a limit: 1201 spaces are one byte too many, while 600 opening
        // and 600 closing brackets make exactly 1200, pass the size check and test deep nesting.
        // Flags of 4294967296 are 2^32, one more than 32 bits hold.
        std::string bytes, error;
        Fault fault;
    } cases[] = {
        {"", "not a JSON document", Fault::NotJson},
        {"{", "not a JSON document", Fault::NotJson},
        {"[1]", "not a JSON object", Fault::NotJson},
        {R"({"v":4,"station":{},"reports":[]})", "not version 1, 2 or 3", Fault::Version},
        {R"({"v":2.5,"station":{},"reports":[]})", "not version 1, 2 or 3", Fault::Version},
        {R"({"station":{},"reports":[]})", "not version 1, 2 or 3", Fault::Version},
        {R"({"v":2,"station":{},"reports":[]})", "no valid session", Fault::Numbers},
        {R"({"v":3,"station":{},"reports":[]})", "no valid session", Fault::Numbers},
        {R"({"v":3,"session":"0123456789abcdef","seq":0,"station":{},"reports":[]})", "no valid sequence number", Fault::Numbers},
        {R"({"v":2,"session":"0123456789abcdeg","seq":1,"station":{},"reports":[]})", "no valid session", Fault::Numbers},
        {R"({"v":2,"session":"0123456789abcdef","station":{},"reports":[]})", "no valid sequence number", Fault::Numbers},
        {R"({"v":2,"session":"0123456789abcdef","seq":0,"station":{},"reports":[]})", "no valid sequence number", Fault::Numbers},
        {R"({"v":2,"session":"0123456789abcdef","seq":-1,"station":{},"reports":[]})", "no valid sequence number", Fault::Numbers},
        {R"({"v":2,"session":"0123456789abcdef","seq":1,"station":{},"reports":[]})", "no reports", Fault::Reports},
        {R"({"v":1,"station":{"a":1},"reports":[]})", "no valid station", Fault::Station},
        {R"({"v":1,"station":[],"reports":[]})", "no valid station", Fault::Station},
        {R"({"v":1,"station":{},"reports":[]})", "no reports", Fault::Reports},
        {R"({"v":1,"station":{},"reports":{}})", "no reports", Fault::Reports},
        {R"({"v":1,"station":{},"reports":[7]})", "a report is not an object", Fault::Reports},
        {R"({"v":1,"station":{},"reports":[{"callsign":""}]})", "a report has no callsign", Fault::Reports},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":-1,"time":0}]})", "report of K has no valid flags", Fault::Reports},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":4294967296,"time":0}]})", "report of K has no valid flags", Fault::Reports},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":1,"time":"now"}]})", "report of K has no time", Fault::Reports},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":1,"time":0,"info":{"x":[]}}]})", "report of K has info that is not texts", Fault::Reports},
        {"{\"v\":1,\"station\":{\"a\":\"\xFF\"},\"reports\":[]}", "not a JSON document", Fault::NotJson},
        {std::string(1201, ' '), "larger than 1200 bytes", Fault::TooLarge},
        {std::string(600, '[') + std::string(600, ']'), "not a JSON object", Fault::NotJson},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":1,"time":0}]} x)", "not a JSON document", Fault::NotJson},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":1.5,"time":0}]})", "report of K has no valid flags", Fault::Reports},
        {R"({"v":1,"station":{},"reports":[{"callsign":"K","flags":1,"time":0.5}]})", "report of K has no time", Fault::Reports},
        {R"({"v":1,"station":{"x":"y"},"reports":[{"callsign":"\u001b]0;PWNED\u0007","flags":-1,"time":0}]})",
         R"(report of "\u001b]0;PWNED\u0007" has no valid flags)", Fault::Reports},
        {"7", "not a JSON object", Fault::NotJson},
        {"tru", "not a JSON document", Fault::NotJson},
    };
    for (const Case& c : cases) {
        // A new one for each case, since a refusal leaves its contents unspecified.
        ReceivedDatagram datagram;
        Fault fault = Fault::None;
        EXPECT_EQ(DecodeDatagram(c.bytes, datagram, &fault), c.error) << c.bytes.substr(0, 80);
        EXPECT_EQ(fault, c.fault) << c.bytes.substr(0, 80);
    }
}

TEST(Decoder, RefusesEveryTruncationOfAValidDatagram) {
    // Stops one short of the full size, as the whole datagram is valid. Any shorter prefix lacks
    // at least the final brace.
    for (size_t length = 0; length < kValid.size(); ++length) {
        ReceivedDatagram datagram;
        // The view is not a copy: the rest of kValid lies right behind it, so a decoder that read
        // past the end would find a valid datagram and fail here.
        EXPECT_NE(DecodeDatagram(std::string_view(kValid).substr(0, length), datagram), "") << length;
    }
}

// Every text that came in a datagram is made safe in both outputs: no
// control, DEL, C1 control, line separator or bidirectional control is
// written raw, and a key or value with a blank or '=' is quoted.
TEST(Output, WritesNothingOfADatagramRawThatATerminalWouldActOn) {
    // Two literals are split because a hex escape takes every hex digit that follows: unsplit, the
    // 2 of "2J" and the e of "evil" would become part of the escape.
    const std::string unsafe[] = {"\x1b]0;PWNED\x07", "a\x7f", "\xC2\x9B" "2J", "x\xE2\x80\xA8y",
                                  "\xE2\x80\xAE" "evil", "\xE2\x81\xA6z", "\xD8\x9C", "\xE2\x80\x8F"};
    for (const std::string& text : unsafe) {
        std::string json;
        AppendJsonString(json, text);
        EXPECT_EQ(json.find_first_of(std::string("\x1b\x07\x7f", 3)), std::string::npos) << json;
        // These take several bytes each and are sought as whole sequences, since their single
        // bytes also occur in harmless characters.
        for (const char* raw : {"\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xD8\x9C", "\xE2\x80\x8F"}) {
            EXPECT_EQ(json.find(raw), std::string::npos) << json;
        }
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text) << "the text is kept, escaped";
        std::string shown;
        AppendShown(shown, text);
        EXPECT_EQ(shown, json);
    }
    struct Case {
        // Plain text stays bare, accented letters included. An empty text is quoted so that it can
        // be seen, and an invalid byte becomes the replacement character, so that one is not kept
        // as it came.
        std::string text, shown;
    } cases[] = {{"FN42", "FN42"}, {"x=y", "\"x=y\""}, {"a b", "\"a b\""}, {"", "\"\""}, {"caf\xC3\xA9", "caf\xC3\xA9"},
                 {"\xFF", "\"\xEF\xBF\xBD\""}};
    for (const Case& c : cases) {
        std::string shown;
        AppendShown(shown, c.text);
        EXPECT_EQ(shown, c.shown);
    }
}

}  // namespace
