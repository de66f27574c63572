// The writer against nlohmann-json, which wrote the datagrams before it:
// every class of unit must come out as the same bytes, parse back to the
// same text, and never overrun the room it is given.
#include "json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using Units = std::basic_string<VextalChar>;

std::string Written(const Units& units, size_t room, bool* full = nullptr) {
    std::string buffer(room + 16, '#');
    JsonWriter out{buffer.data(), buffer.data() + room};
    WriteText(out, units.data(), units.size());
    for (size_t i = room; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "written past the room";
    if (full != nullptr) *full = out.full;
    return buffer.substr(0, static_cast<size_t>(out.at - buffer.data()));
}

TEST(JsonWriter, WritesEveryClassOfUnitAsTheDocumentWriterDid) {
    struct Case {
        const char* what;
        Units units;
        std::string utf8;  // what the text is
    } cases[] = {
        {"plain", u"K1ABC FN42", "K1ABC FN42"},
        {"quotes and backslashes", u"a \"q\" \\ b", "a \"q\" \\ b"},
        {"controls", Units{0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x7F}, "\x01\b\t\n\f\r\x1f\x7f"},
        {"non-ASCII", u"caf\u00e9 \u20ac \u0800 \u07ff", "caf\xC3\xA9 \xE2\x82\xAC \xE0\xA0\x80 \xDF\xBF"},
        {"surrogate pairs", u"\U0001F4E1\U00010000\U0010FFFF", "\xF0\x9F\x93\xA1\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"lone surrogates", Units{'a', 0xD800, 'b', 0xDC00, 0xDBFF}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a pair the wrong way round", Units{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"empty", Units{}, ""},
    };
    for (const Case& c : cases) {
        std::string written = Written(c.units, 4096);
        EXPECT_EQ(written, nlohmann::json(c.utf8).dump()) << c.what;
        EXPECT_EQ(nlohmann::json::parse(written).get<std::string>(), c.utf8) << c.what;
        // Near the end of the room, unit by unit: the same bytes, or a full writer.
        for (size_t room = 0; room <= written.size(); ++room) {
            bool full;
            std::string cut = Written(c.units, room, &full);
            EXPECT_EQ(full, room < written.size()) << c.what << " in " << room;
            if (!full) {
                EXPECT_EQ(cut, written) << c.what;
            }
        }
    }
}

TEST(JsonWriter, LowersAsciiKeywordsOnly) {
    Units keyword = u"CallSign\u00c9";
    std::string buffer(64, '\0');
    JsonWriter out{buffer.data(), buffer.data() + buffer.size()};
    WriteText(out, keyword.data(), keyword.size(), true);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(out.at - buffer.data())), "\"callsign\xC3\x89\"");
}

TEST(JsonWriter, StopsWritingOnceFull) {
    char buffer[8];
    JsonWriter out{buffer, buffer + sizeof buffer};
    WriteNumber(out, 129);
    WriteRaw(out, ",");
    EXPECT_FALSE(out.full);
    WriteNumber(out, 1800000000);  // ten digits into four bytes
    EXPECT_TRUE(out.full);
    WriteRaw(out, "x");
    EXPECT_EQ(std::string(buffer, out.at), "129,");
}

}  // namespace
