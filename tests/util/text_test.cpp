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
      // Split as a configured URL is: an "@" after "/", "?" or "#" ends the user information
      // unless user information and a real host and port stand before it.
      {"релей ws://alice.smith:1234/Sq3secret@relay.example:7000 не ответил",
       "релей ws://alice.smith:***@relay.example:7000 не ответил"},
      {"релей ws://u:pw@127.0.0.1:1/a@b не ответил", "релей ws://u:***@127.0.0.1:1/a@b не ответил"},
      {"https://relay.example/path/@name?u=a@b", "https://***@b"},
      {"wss://[::1]:7000/@x ws://localhost/?to=a@b", "wss://***@x ws://***@b"},
      // Nothing to hide: kept byte for byte.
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
      {"http//user:p/w@host", "***@host", false},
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
  // An "@" after "/", "?" or "#": the authority's own "@" ends the user information when a
  // real host and port follow it; otherwise all up to the last "@" may be a password and is
  // hidden ("alice.smith:1234" is a user and a password, not a host and a port).
  struct PathAt {
    const char *url, *shown;
    bool plain;
  } path_at[] = {
      {"ws://alice.smith:1234/Sq3secret@relay.example:7000", "ws://alice.smith:***@relay.example:7000", false},
      {"ws://u:pw@127.0.0.1:1/a@b", "ws://u:***@127.0.0.1:1/a@b", true},
      {"https://tok@[::1]:7000/x?to=a@b", "https://***@[::1]:7000/x?to=a@b", true},
      {"ws://u:p@relay:1/a@b", "ws://u:***@b", false},
      {"ws://u:p@x/y@relay.example", "ws://u:***@relay.example", false},
      {"ws://user:12/x@127.0.0.1:1", "ws://user:***@127.0.0.1:1", false},
      {"ws://127.0.0.1:1/a@b", "ws://127.0.0.1:***@b", false},
      {"wss://relay.example/@name", "wss://***@name", false},
      {"ws://[::1]:7000/?who=a@b", "ws://***@b", false},
      {"ws://localhost/#x@y", "ws://***@y", false},
  };
  for (const auto& c : path_at) {
    EXPECT_EQ(tw::hide_url_userinfo(c.url), c.shown) << c.url;
    EXPECT_EQ(tw::url_userinfo_is_plain(c.url), c.plain) << c.url;
    EXPECT_EQ(tw::url_userinfo_check(c.url).ok(), c.plain) << c.url;
  }
  EXPECT_EQ(tw::url_without_userinfo("ws://u:pw@127.0.0.1:1/a@b"), "ws://@127.0.0.1:1/a@b");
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

// A URL copied from a message (its password shown as "***") stands for the stored URL shown so
// and for nothing else; "***" as a secret is refused.
TEST(HideUserinfo, HiddenFormGivenBack) {
  const std::vector<std::string> stored = {"http://tok@other.example/", "http://usr:pw@host.example/ok"};
  EXPECT_EQ(*tw::url_given_back("http://usr:pw2@host.example/ok", stored), "http://usr:pw2@host.example/ok");
  EXPECT_EQ(*tw::url_given_back(" http://usr:***@host.example/ok ", stored), "http://usr:pw@host.example/ok");
  EXPECT_EQ(*tw::url_given_back("http://***@other.example/", stored), "http://tok@other.example/");
  for (const char* other : {"http://usr:***@elsewhere.example/ok", "http://x:***@host.example/ok", "http://***@h/"}) {
    auto r = tw::url_given_back(other, stored);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), "в адресе «" + tw::hide_url_userinfo(other) +
                             "» пароль скрыт («***»), и он не совпадает с сохранённым — введите адрес с паролем целиком");
  }
  // Two stored URLs shown alike: which one is meant cannot be told; a stored shown form stands
  // for no password.
  auto twice = tw::url_given_back("http://usr:***@host.example/ok", {stored[1], "http://usr:pw3@host.example/ok"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(),
            "в адресе «http://usr:***@host.example/ok» пароль скрыт («***»), а так показаны несколько сохранённых "
            "адресов — введите адрес с паролем целиком");
  EXPECT_EQ(*tw::url_given_back("http://usr:***@host.example/ok", {stored[1], stored[1]}), stored[1]);
  EXPECT_FALSE(tw::url_given_back("http://usr:***@host.example/ok", {"http://usr:***@host.example/ok"}));
  EXPECT_FALSE(tw::url_userinfo_is_hidden("http://usr:pw@host/"));
  EXPECT_FALSE(tw::url_userinfo_is_hidden("http://host/***@"));
  EXPECT_TRUE(tw::url_userinfo_is_hidden("ws://u:***@127.0.0.1:1/a@b"));
  EXPECT_FALSE(tw::hidden_secret_check("ключ", " *** "));
  EXPECT_TRUE(tw::hidden_secret_check("ключ", "****"));
  EXPECT_TRUE(tw::hidden_secret_check("ключ", ""));
}
