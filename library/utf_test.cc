#include "utf.h"

#include <gtest/gtest.h>

namespace {

using Units = std::basic_string<VextalChar>;

Units Wide(std::u16string_view text) { return Units(text.begin(), text.end()); }

TEST(Utf, ValidUtf8BecomesUtf16AndBack) {
    std::string text = "K1ABC caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1";
    Units units = Utf8ToUtf16(text.data(), text.size());
    EXPECT_EQ(units, Wide(u"K1ABC caf\u00e9 \u20ac \U0001F4E1"));
    EXPECT_EQ(Utf16ToUtf8(units.data(), units.size(), Utf16Invalid::Replace), text);
}

TEST(Utf, InvalidBytesSurviveTheRoundTrip) {
    const std::string inputs[] = {
        "\xFF",              // never valid
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "ab\xE2\x82",        // cut short at the end
        "\xE2\x82x",         // cut short before another character
    };
    for (const std::string& input : inputs) {
        Units units = Utf8ToUtf16(input.data(), input.size());
        for (VextalChar unit : units) {
            EXPECT_TRUE(unit < 0x80 || (unit >= 0xDC80 && unit <= 0xDCFF)) << input;
        }
        EXPECT_EQ(Utf16ToUtf8(units.data(), units.size(), Utf16Invalid::RestoreBytes), input);
        EXPECT_NE(Utf16ToUtf8(units.data(), units.size(), Utf16Invalid::Replace).find("\xEF\xBF\xBD"),
                  std::string::npos);
    }
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
    Units units = Wide(u"a") + VextalChar(0xD800) + Wide(u"b") + VextalChar(0xDC00) +
                  VextalChar(0xDCFF) + VextalChar(0xD83D);
    EXPECT_EQ(Utf16ToUtf8(units.data(), units.size(), Utf16Invalid::Replace),
              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(units.data(), units.size(), Utf16Invalid::RestoreBytes),
              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xFF\xEF\xBF\xBD");
}

}  // namespace
