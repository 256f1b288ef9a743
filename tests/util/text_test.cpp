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

TEST(HideUserinfo, PasswordsAndTokensNeverShown) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ftp://user:s3cr%40t@x", "ftp://user:***@x"},
      {"прокси ftp://user:p@ss@x: unsupported proxy scheme", "прокси ftp://user:***@x: unsupported proxy scheme"},
      {"http://tok3n@proxy:3128/", "http://***@proxy:3128/"},
      {"user:secret@proxy.local:3128", "user:***@proxy.local:3128"},
      {" user:secret@proxy.local:3128 ", " user:***@proxy.local:3128 "},
      {"WebSocket wss://a:b@r1/x?y@z: refused; ws://c:d@r2#f", "WebSocket wss://a:***@r1/x?y@z: refused; ws://c:***@r2#f"},
      // Nothing to hide: kept byte for byte.
      {"https://relay.example/path/@name?u=a@b", "https://relay.example/path/@name?u=a@b"},
      {"proxy.local:3128", "proxy.local:3128"},
      {"", ""},
      {"DNS relay.hang.test: Connection timed out", "DNS relay.hang.test: Connection timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::hide_userinfo(c.in), c.out) << c.in;
}
