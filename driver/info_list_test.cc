// The lists exactly as built, beyond the first empty item where the recording
// stand-in (like any library) stops reading.
#include "info_list.h"

#include <gtest/gtest.h>

namespace {

WideString Units(std::u16string_view text) { return WideString(text.begin(), text.end()); }

TEST(InformationList, CommaFormTurnsEveryCommaIntoNulAndEndsInTwoNuls) {
    struct Case {
        std::u16string_view token, list;
    } cases[] = {
        {u"", {u"\0\0", 2}},
        {u"a,1,b,2", {u"a\0001\0b\0002\0\0", 9}},
        {u"a,,b", {u"a\0\0b\0\0", 6}},
        {u"a,b,", {u"a\0b\0\0\0", 6}},
        {u"abc", {u"abc\0\0", 5}},
        {u"a b,c", {u"a b\0c\0\0", 7}},
    };
    for (const Case& c : cases) {
        WideString token = Units(c.token), list = u"left over from before";
        MakeCommaList(token.c_str(), list);
        EXPECT_EQ(list, Units(c.list)) << std::string(c.token.begin(), c.token.end());
    }
}

TEST(InformationList, RawFormKeepsTheTokenAndEndsInOneNul) {
    struct Case {
        std::u16string_view token, list;
    } cases[] = {
        {u"", {u"\0", 1}},
        {u"a 1 b 2", {u"a 1 b 2\0", 8}},
        {u"a,b", {u"a,b\0", 4}},
    };
    for (const Case& c : cases) {
        WideString token = Units(c.token), list = u"left over from before";
        MakeRawList(token.c_str(), list);
        EXPECT_EQ(list, Units(c.list));
    }
}

}  // namespace
