// System failures in the users' language: the common ones (a file missing, access denied, a
// connection refused or reset, a host name not found, a time-out, a full disk) read in Russian
// with the system's own words after them in brackets; any other keeps the system's text.
#pragma once
#include <string>
#include <string_view>
#include <system_error>

namespace tw {

// The Russian for a common errno value; empty for any other.
std::string_view errno_russian(int e);

// An errno value: "{Russian} (os error N)" for a common failure, else "{system text} (os error N)".
std::string errno_text(int e);

// A host name that gave no address.
inline constexpr std::string_view kHostNotFoundText = "имя узла не найдено";
// A connection the other side closed.
inline constexpr std::string_view kClosedByPeerText = "соединение закрыто другой стороной";

// "{russian} ({words})": a library's own words after the Russian; the words alone when
// `russian` is empty.
std::string russian_first(std::string_view russian, std::string_view words);

// An std::error_code: errno_text for the system's codes, else its own message.
std::string error_code_text(const std::error_code& ec);

}  // namespace tw
