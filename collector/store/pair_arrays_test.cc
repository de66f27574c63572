#include "pair_arrays.h"

#include <gtest/gtest.h>

namespace {

TEST(PairArrays, SplitAndJoinGiveBackTheSameBytes) {
    struct Case {
        const char* object;
        const char* keys;
        const char* values;
    };
    const Case cases[] = {
        {R"({})", R"([])", R"([])"},
        {R"({"frequency":"14074000","mode":"FT8"})", R"(["frequency","mode"])", R"(["14074000","FT8"])"},
        {R"({"k,":"v:","":"","a\"b\\":"\"}\\"})", R"(["k,","","a\"b\\"])", R"(["v:","","\"}\\"])"},
        {R"({"note":"caf\u00e9 \u2028","x":"\\\\"})", R"(["note","x"])", R"(["caf\u00e9 \u2028","\\\\"])"},
    };
    for (const Case& c : cases) {
        std::string keys, values, object;
        ASSERT_TRUE(SplitPairs(c.object, keys, values)) << c.object;
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(values, c.values);
        ASSERT_TRUE(JoinPairs(keys, values, object)) << c.object;
        EXPECT_EQ(object, c.object);
    }
}

TEST(PairArrays, WhatTheCollectorDoesNotWriteIsNotSplit) {
    for (const char* object : {"", "{", "}", "[]", R"({ "a":"b"})", R"({"a": "b"})", R"({"a":"b",})",
                               R"({"a":1})", R"({"a":"b"} )", R"({"a":"b")", R"({"a"})", R"({"a":"b}")",
                               R"({"a":{"b":"c"}})"}) {
        std::string keys, values;
        EXPECT_FALSE(SplitPairs(object, keys, values)) << object;
    }
}

TEST(PairArrays, ArraysThatDoNotPairUpAreNotJoined) {
    const char* cases[][2] = {{R"(["a"])", R"([])"}, {R"([])", R"(["a"])"}, {R"(["a","b"])", R"(["1"])"},
                              {R"(["a"])", R"(["1","2"])"}, {R"(["a")", R"(["1")"}, {R"(x)", R"(["1"])"},
                              {R"(["a"]x)", R"(["1"])"}};
    for (const auto& c : cases) {
        std::string object;
        EXPECT_FALSE(JoinPairs(c[0], c[1], object)) << c[0] << " " << c[1];
    }
}

}  // namespace
