#include "utf8_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Units = std::basic_string<VextalChar>;

// The items of a UTF-16 list up to the empty one that ends it, as UTF-8 for
// reading; a list that does not end so is shown with a mark.
std::vector<std::u16string> Items(const Units& units) {
    std::vector<std::u16string> items;
    size_t at = 0;
    while (at < units.size() && units[at] != 0) {
        size_t end = units.find(VextalChar(0), at);
        if (end == Units::npos) return {u"<not ended>"};
        items.emplace_back(units.begin() + at, units.begin() + end);
        at = end + 1;
    }
    if (at + 1 != units.size()) items.push_back(u"<not ended where the units end>");
    return items;
}

TEST(Utf8List, MakesTheUtf16ListOfItemsWhateverNulsEndIt) {
    struct Case {
        std::string bytes;
        std::vector<std::u16string> items;
    } cases[] = {
        {"callsign\0K1ABC\0mode\0FT8"s, {u"callsign", u"K1ABC", u"mode", u"FT8"}},
        {"callsign\0K1ABC\0"s, {u"callsign", u"K1ABC"}},
        {"callsign\0K1ABC\0\0\0"s, {u"callsign", u"K1ABC"}},
        {"callsign=K2ABC mode=FT8", {u"callsign=K2ABC mode=FT8"}},
        {"callsign\0DL2\xC3\x84\xC3\x96\0comment\0\xE6\x97\xA5 \xF0\x9F\x93\xA1"s,
         {u"callsign", u"DL2\u00C4\u00D6", u"comment", u"\u65E5 \U0001F4E1"}},
        {"a\0b\0c"s, {u"a", u"b", u"c"}},  // odd: the reader says so
        {"", {}},
        {"\0\0"s, {}},
    };
    for (const Case& c : cases) {
        Units units;
        Utf8List made = MakeUtf8List(c.bytes.data(), c.bytes.size(), "Remote information", units);
        EXPECT_EQ(made.error, "") << c.bytes;
        EXPECT_TRUE(made.wellFormed) << c.bytes;
        EXPECT_EQ(Items(units), c.items) << c.bytes;
    }
}

TEST(Utf8List, RefusesAnEmptyItemBeforeTheEndAndANullWithALength) {
    Units units;
    std::string bytes = "callsign\0K1\0\0mode\0FT8"s;
    Utf8List made = MakeUtf8List(bytes.data(), bytes.size(), "Remote information", units);
    EXPECT_EQ(made.error,
              "Remote information: item 3 is empty (two NULs in a row): every keyword and value needs a character");
    EXPECT_TRUE(units.empty());
    EXPECT_EQ(MakeUtf8List("\0callsign\0K1", 12, "Local information", units).error.substr(0, 25),
              "Local information: item 1");
    EXPECT_EQ(MakeUtf8List(nullptr, 3, "Local information", units).error, "Local information is null, with a length of 3");
    EXPECT_EQ(MakeUtf8List(nullptr, 0, "Local information", units).error, "");
    EXPECT_EQ(units, Units(1, 0));
}

TEST(Utf8List, StandsUFFFDForBytesThatAreNoUtf8AndSaysSo) {
    Units units;
    std::string bytes = "callsign\0K1\0note\0caf\xE9\xFF!"s;
    Utf8List made = MakeUtf8List(bytes.data(), bytes.size(), "Remote information", units);
    EXPECT_EQ(made.error, "");
    EXPECT_FALSE(made.wellFormed);
    EXPECT_EQ(Items(units), (std::vector<std::u16string>{u"callsign", u"K1", u"note", u"caf\uFFFD\uFFFD!"}));
    EXPECT_TRUE(MakeUtf8List("note\0\xEF\xBF\xBD", 8, "Remote information", units).wellFormed)
        << "U+FFFD itself is well-formed";
}

}  // namespace
