#include <gtest/gtest.h>

#include "util/num.hpp"
#include "util/text.hpp"

using namespace tw;

TEST(Num, ParseTextsMatchTheStandardMessages) {
  struct Case {
    const char* in;
    const char* u64;  // value or error
    const char* i64;
  };
  const Case cases[] = {
      {"0", "0", "0"},
      {"+7", "7", "7"},
      {"-7", "invalid digit found in string", "-7"},
      {"", "cannot parse integer from empty string", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string", "invalid digit found in string"},
      {"-", "invalid digit found in string", "invalid digit found in string"},
      {"1.5", "invalid digit found in string", "invalid digit found in string"},
      {" 1", "invalid digit found in string", "invalid digit found in string"},
      {"18446744073709551615", "18446744073709551615", "number too large to fit in target type"},
      {"18446744073709551616", "number too large to fit in target type", "number too large to fit in target type"},
      {"99999999999999999999x", "number too large to fit in target type", "number too large to fit in target type"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "invalid digit found in string", "-9223372036854775808"},
      {"-9223372036854775809", "invalid digit found in string", "number too small to fit in target type"},
      {"++1", "invalid digit found in string", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto u = parse_u64(c.in);
    EXPECT_EQ(u ? std::to_string(*u) : u.error(), c.u64) << c.in;
    auto i = parse_i64(c.in);
    EXPECT_EQ(i ? std::to_string(*i) : i.error(), c.i64) << c.in;
  }
  EXPECT_EQ(parse_u32("4294967296").error(), "number too large to fit in target type");
  EXPECT_EQ(*parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_i32("-2147483649").error(), "number too small to fit in target type");
}

TEST(Text, TrimLowerSplit) {
  EXPECT_EQ(trim_ws(" \t\u00a0x y\u3000\n"), "x y");
  EXPECT_EQ(trim_ws("   "), "");
  EXPECT_EQ(unicode_lower("РабОТОДАТЕЛЬ Ё"), "работодатель ё");
  EXPECT_EQ(ascii_lower("COMPANY Компания"), "company Компания");
  EXPECT_EQ(split_list(" a, ,b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_list(",").empty());
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_EQ(unicode_lower("A\xff"), "a\xff");
}
