#include "core/wide_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorel::core {
namespace {

// Both code-unit widths, as wchar_t is on Windows (16 bits) and elsewhere (32).
TEST(WideText, BecomesUtf8WithUnpairedSurrogatesAndNonScalarsReplaced) {
    struct Utf16Case {
        std::u16string_view text;
        std::string_view expected;
    };
    const Utf16Case utf16[] = {
        {u"", ""},
        {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},       // a pair becomes one 4-byte scalar
        {u"\xD83Dx", "\xEF\xBF\xBDx"},                 // high surrogate without its low
        {u"x\xD83D", "x\xEF\xBF\xBD"},                 // high surrogate at the end
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low before high pairs nothing
    };
    for (const Utf16Case& row : utf16) {
        EXPECT_EQ(wide_to_utf8(row.text), row.expected);
    }
    struct Utf32Case {
        std::u32string_view text;
        std::string_view expected;
    };
    const Utf32Case utf32[] = {
        {U"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u32string_view(U"\xD83D\xDE00", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // no pairs
        {std::u32string_view(U"\x110000", 1), "\xEF\xBF\xBD"},
        {U"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    };
    for (const Utf32Case& row : utf32) {
        EXPECT_EQ(wide_to_utf8(row.text), row.expected);
    }
}

}  // namespace
}  // namespace quorel::core
