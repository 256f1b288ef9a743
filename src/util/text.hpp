// Small text helpers shared by the modules.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tw {

// Trims white space at both ends: ASCII white space and the other Unicode White_Space characters.
std::string_view trim_ws(std::string_view s);

// trim_ws as an owned string.
inline std::string trimmed(std::string_view s) { return std::string(trim_ws(s)); }

// Lower-cases ASCII letters only; other bytes stay as they are.
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are folded to lower case.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Lower-cases every letter (full Unicode case mapping; Cyrillic included).
// Invalid UTF-8 sequences are kept as they are.
std::string unicode_lower(std::string_view s);

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// s with every ill-formed sequence replaced by U+FFFD (for lenient reads and for naming bad text).
std::string utf8_lossy(std::string_view s);

// Text from outside made safe for a terminal: C0 controls, DEL and bytes that are not UTF-8
// shown as "\xNN", C1 controls (U+0080..U+009F) as "\u00NN"; other characters stay as they are.
std::string terminal_text(std::string_view s);

// The user information of a URL, as every reader here takes it (the hider, the sealing of
// store URLs, the relay connector): from "://" (the start, for an address without a scheme)
// to an "@". Every parser ends it at the last "@" when no "/", "?" or "#" comes before that.
// When one does, parsers differ: the last "@" before the first "/", "?" or "#" ends it if a
// real host and port follow (a host with a dot, in brackets or "localhost", a numeric port), so
// "ws://u:pw@127.0.0.1:1/a@b" has the host 127.0.0.1 and the path "/a@b"; otherwise all up to
// the last "@" may be a password and is taken as user information
// ("ws://alice.smith:1234/pw@relay.example" has the user "alice.smith").
// url_userinfo_end gives where the "@" that ends it stands; none when there is none.
std::optional<std::size_t> url_userinfo_end(std::string_view url);
std::optional<std::string_view> url_userinfo(std::string_view url);

// Free text that may name URLs (a debug line, a tool's output) with their user information
// hidden: "scheme://user:secret@host" becomes "scheme://user:***@host", and a user part without
// a password ("scheme://token@host") becomes "***@host". Each URL's text up to white space is
// split as url_userinfo splits it; a malformed address (no host and numeric port before the
// first "/", "?", "#") runs on past white space to its next "@". A text without "://" is read
// as one URL whose scheme may be missing ("user:secret@host:3128"). Where the URL is known,
// hide_url_userinfo and hide_url_secrets are exact.
std::string hide_userinfo(std::string_view text);

// One configured URL (a proxy, a store endpoint, a relay) as shown in a message: its user
// information (url_userinfo) shown as "user:***" (the text before its first ":", unless that
// holds "/", "?", "#", "[", "]" or "@") or "***".
// Whatever the password holds ("#", "/", "?", white space, "@"), and whether or not the URL
// parses, it is never shown.
std::string hide_url_userinfo(std::string_view url);

// One configured URL with its user information left out ("http://user:pw@host/x" gives
// "http://host/x"): the public address a store or a relay may be named by to others. Its "@"
// stays when the path holds another ("ws://@127.0.0.1:1/a@b"), so it reads the same.
std::string url_without_userinfo(std::string_view url);

// Whether every URL parser reads the user information of `url` alike: none, or one without
// "/", "?", "#", "@", "\\", white space or controls. Otherwise a client may take part of the
// password for the host or the port and name them in its own error text.
bool url_userinfo_is_plain(std::string_view url);
// The same as a refusal with the reason in Russian (never the user information itself).
Status url_userinfo_check(std::string_view url);

// Whether `url` shows its user information hidden, as hide_url_userinfo writes it
// ("user:***@", "***@"): a URL copied from a message, whose password is not there.
bool url_userinfo_is_hidden(std::string_view url);
// A secret given for a setting refused when it is "***" (white space aside), what a hidden
// secret shows; the reason starts with `name`.
Status hidden_secret_check(std::string_view name, std::string_view secret);
// The URLs of `known` (stored, whole, none itself shown hidden) that show as `given` does, white
// space aside, each once.
std::vector<std::string> urls_shown_as(std::string_view given, const std::vector<std::string>& known);
// A URL given for a setting: itself, unless it shows its user information hidden; then it
// stands for the one URL of `known` (the URLs stored, whole) that is shown so, and is refused
// when none is or when two are: "***" is never taken for a password.
Result<std::string> url_given_back(std::string_view given, const std::vector<std::string>& known);

// A text that may repeat the configured URL `url` or its password (a client's error): the URL
// shown as hide_url_userinfo gives it, its password (also percent-decoded) as "***" wherever it
// stands, then hide_userinfo over the whole.
std::string hide_url_secrets(std::string_view text, std::string_view url);

// The first `n` characters of a UTF-8 text (a byte after an invalid lead counts singly).
std::string utf8_prefix(std::string_view s, std::size_t n);
// The longest start of s of at most `max_bytes` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_cut_bytes(std::string_view s, std::size_t max_bytes);
// The number of characters (Unicode scalar values) of UTF-8 text.
std::size_t utf8_length(std::string_view s);

// Splits at every `sep`, trims each piece, drops empty pieces.
std::vector<std::string> split_list(std::string_view s, char sep = ',');

}  // namespace tw
