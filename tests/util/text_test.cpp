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
      // A password holding what ends an authority ("#", "/", "?", a space, "@").
      {"прокси http://user:Zq9#secret@127.0.0.1:1: Port number was not a decimal number",
       "прокси http://user:***@127.0.0.1:1: Port number was not a decimal number"},
      {"[dbg] заявки: релей ws://user:Zq9/slash@127.0.0.1:1 не ответил (x)",
       "[dbg] заявки: релей ws://user:***@127.0.0.1:1 не ответил (x)"},
      {"ws://u:q?x@h/p ws://u:q@r/@s", "ws://u:***@h/p ws://u:***@s"},
      {"релей ws://user:Zq9 secret@127.0.0.1:1 не ответил", "релей ws://user:***@127.0.0.1:1 не ответил"},
      {"WebSocket wss://a:b@r1/x?y@z: refused; ws://c:d@r2#f", "WebSocket wss://a:***@z: refused; ws://c:***@r2#f"},
      // Nothing to hide: kept byte for byte (an "@" after a real host is the path's or query's).
      {"https://relay.example/path/@name?u=a@b", "https://relay.example/path/@name?u=a@b"},
      {"wss://[::1]:7000/@x ws://localhost/?to=a@b", "wss://[::1]:7000/@x ws://localhost/?to=a@b"},
      {"proxy.local:3128", "proxy.local:3128"},
      {"ошибка: нет связи, пишите admin@example.org", "ошибка: нет связи, пишите admin@example.org"},
      {"", ""},
      {"DNS relay.hang.test: Connection timed out", "DNS relay.hang.test: Connection timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::hide_userinfo(c.in), c.out) << c.in;
}

// A configured URL whose password holds anything, parsed or not: nothing between "://" and
// the last "@" is shown, and a client's text that repeats the URL or the password hides both.
TEST(HideUserinfo, ConfiguredUrlsHideEverythingUpToTheLastAt) {
  struct Case {
    std::string url, shown;
    bool plain;  // every parser reads the same user information
  };
  const Case cases[] = {
      {"http://user:Zq9#secret@127.0.0.1:1", "http://user:***@127.0.0.1:1", false},
      {"ws://user:Zq9/slash@127.0.0.1:1", "ws://user:***@127.0.0.1:1", false},
      {"http://user:a?b@proxy:3128/", "http://user:***@proxy:3128/", false},
      {"socks5h://user:Zq9 secret@127.0.0.1:1", "socks5h://user:***@127.0.0.1:1", false},
      {"https://user:p@ss@w@store.example/x", "https://user:***@store.example/x", false},
      {"http://tok#en@proxy", "http://***@proxy", false},
      {"ftp://user:s3cr%40t@x", "ftp://user:***@x", true},
      {"user:Zq9#x@proxy:3128", "user:***@proxy:3128", false},
      {" http://u:p@h ", " http://u:***@h ", true},
      // Not a URL any parser takes; still nothing of the password.
      {"http://user:pw@", "http://user:***@", true},
      {"http//user:p/w@host", "http//user:***@host", false},
      {"user:p@ss://x@host", "user:***@host", false},
      // No user information.
      {"https://relay.example/path", "https://relay.example/path", true},
      {"proxy.local:3128", "proxy.local:3128", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::hide_url_userinfo(c.url), c.shown) << c.url;
    EXPECT_EQ(tw::url_userinfo_is_plain(c.url), c.plain) << c.url;
  }
  // An "@" after a real host and port is part of the path or query: nothing is hidden, and the
  // clients still may read it otherwise (not plain). Before anything that is not a host and a
  // port, it ends user information: more is hidden, never less.
  struct PathAt {
    const char *url, *shown;
  } path_at[] = {
      {"wss://relay.example/@name", "wss://relay.example/@name"},
      {"ws://127.0.0.1:1/a@b", "ws://127.0.0.1:1/a@b"},
      {"ws://[::1]:7000/?who=a@b", "ws://[::1]:7000/?who=a@b"},
      {"ws://localhost/#x@y", "ws://localhost/#x@y"},
      {"ws://u:p@127.0.0.1:1/a@b", "ws://u:***@b"},
      {"ws://user:12/x@127.0.0.1:1", "ws://user:***@127.0.0.1:1"},
      {"ws://relay:1/a@b", "ws://relay:***@b"},
  };
  for (const auto& c : path_at) {
    EXPECT_EQ(tw::hide_url_userinfo(c.url), c.shown) << c.url;
    EXPECT_FALSE(tw::url_userinfo_is_plain(c.url)) << c.url;
  }
  EXPECT_EQ(tw::url_without_userinfo("wss://relay.example/@name"), "wss://relay.example/@name");
  // What is handed to others leaves the same user information out, with its "@".
  EXPECT_EQ(tw::url_without_userinfo("https://user:p@ss@w@store.example/x"), "https://store.example/x");
  EXPECT_EQ(tw::url_without_userinfo(" http://tok#en@proxy "), " http://proxy ");
  EXPECT_EQ(tw::url_without_userinfo("user:Zq9#x@proxy:3128"), "proxy:3128");
  EXPECT_EQ(tw::url_without_userinfo("https://relay.example/path"), "https://relay.example/path");

  const std::string url = "http://user:p%23w0rd@proxy.example:3128";
  EXPECT_EQ(tw::hide_url_secrets("Could not resolve proxy " + url + "; got p%23w0rd, p#w0rd", url),
            "Could not resolve proxy http://user:***@proxy.example:3128; got ***, ***");
  EXPECT_EQ(tw::hide_url_secrets("no user information here", "http://h/"), "no user information here");
}
