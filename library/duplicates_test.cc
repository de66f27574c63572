// The duplicate table against a plain model of it, through many keys coming
// and going: the flat table must find exactly what the model holds.
#include "duplicates.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>

namespace {

TEST(DuplicateTable, FindsWhatAModelOfItHoldsThroughManyComingsAndGoings) {
    DuplicateTable table;
    PrepareTable(table);
    std::deque<std::pair<uint64_t, int64_t>> order;  // the model: oldest first
    std::map<uint64_t, int64_t> known;
    std::mt19937_64 random(7);
    int64_t now = 1'800'000'000;
    // Keys crowd into a few home slots now and then, so that probing and the
    // closing of gaps wrap around the table's end.
    auto next_key = [&] {
        uint64_t key = random();
        if (random() % 4 == 0) key = (key & ~uint64_t{0xFFFF}) | (DuplicateTable::kSlots - 1 - random() % 3);
        return key;
    };
    for (int round = 0; round < 60000; ++round) {
        now += static_cast<int64_t>(random() % 3);
        ForgetBefore(table, now - 299);
        while (!order.empty() && order.front().second < now - 299) {
            known.erase(order.front().first);
            order.pop_front();
        }
        uint64_t key = round % 5 == 0 && !order.empty() ? order[random() % order.size()].first : next_key();
        int64_t when = -1;
        bool found = FindKey(table, key, when);
        auto modelled = known.find(key);
        ASSERT_EQ(found, modelled != known.end()) << round;
        if (found) {
            ASSERT_EQ(when, modelled->second);
            continue;
        }
        RememberKey(table, key, now);
        if (order.size() == kMaxRemembered) {
            known.erase(order.front().first);
            order.pop_front();
        }
        order.emplace_back(key, now);
        known.emplace(key, now);
        ASSERT_EQ(table.count, order.size());
    }
    for (const auto& [key, time] : order) {
        int64_t when;
        ASSERT_TRUE(FindKey(table, key, when));
        EXPECT_EQ(when, time);
    }
}

TEST(KeyHasher, KeepsFieldsApartAndFoldsAsTheRuleSays) {
    auto key = [](std::u16string_view a, std::u16string_view b, bool upper = true) {
        KeyHasher hasher;
        hasher.Field(reinterpret_cast<const VextalChar*>(a.data()), a.size(), upper);
        hasher.Field(reinterpret_cast<const VextalChar*>(b.data()), b.size(), upper);
        return hasher.Finish();
    };
    EXPECT_NE(key(u"A\nB", u"C"), key(u"A", u"B\nC"));
    EXPECT_NE(key(u"AB", u""), key(u"A", u"B"));
    EXPECT_EQ(key(u"k1abc", u"ft8"), key(u"K1ABC", u"FT8"));
    EXPECT_NE(key(u"k1abc", u"ft8", false), key(u"K1ABC", u"FT8", false));
    EXPECT_EQ(key(u"\xD800", u""), key(u"\xDBFF", u"")) << "unpaired surrogates are U+FFFD";
    EXPECT_NE(key(u"\U0001F4E1", u""), key(u"\xFFFD\xFFFD", u""));
    EXPECT_NE(key(u"K1ABC", std::u16string_view(u"\0", 1)), key(u"K1ABC", u"")) << "a trailing NUL counts";
    // Whole words of ASCII fold at once, the rest unit by unit: alike either way.
    for (std::u16string_view lower : {u"abc", u"abcd", u"abcde", u"abcdefgh", u"az@[`{", u"abcd\u00E9fgh", u"\u00E9abcdefgh"}) {
        std::u16string upper(lower);
        for (char16_t& unit : upper) unit = unit >= u'a' && unit <= u'z' ? unit - 32 : unit;
        EXPECT_EQ(key(lower, u"x"), key(upper, u"X")) << std::string(lower.begin(), lower.end());
        EXPECT_NE(key(lower, u"x", false), key(upper, u"x", false)) << std::string(lower.begin(), lower.end());
    }
    EXPECT_NE(key(u"````", u""), key(u"@@@@", u"")) << "only a to z fold";
    EXPECT_NE(key(u"{{{{", u""), key(u"[[[[", u"")) << "only a to z fold";
    // A band's name and a frequency written as that name are one field.
    KeyHasher band, text;
    band.Field("20m", 3);
    text.Field(reinterpret_cast<const VextalChar*>(u"20m"), 3, false);
    EXPECT_EQ(band.Finish(), text.Finish());
}

}  // namespace
