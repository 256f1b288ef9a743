#include "util/text.hpp"

#include <gtest/gtest.h>

TEST(TerminalText, ControlsShownEscapedTextKept) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"Привет, мир — ok ё «»", "Привет, мир — ok ё «»"},
      {"blocked: \x1b[2J \x1b]0;pwned\x07", "blocked: \\x1b[2J \\x1b]0;pwned\\x07"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls as UTF-8 (CSI is U+009B), the next character U+00A0 stays.
      {"\xc2\x9b" "2J\xc2\x80\xc2\x9f\xc2\xa0", "\\u009b2J\\u0080\\u009f\xc2\xa0"},
      // Bytes that are not UTF-8: a lone 8-bit CSI, a cut Cyrillic letter, an overlong slash.
      {"\x9b" "2J", "\\x9b2J"},
      {"я\xd1", "я\\xd1"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xf0\x9f\x98\x80 emoji", "\xf0\x9f\x98\x80 emoji"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::terminal_text(c.in), c.out) << c.in;
}
