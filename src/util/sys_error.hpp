// System failures in the users' language: the common ones (a file missing, access denied, a
// connection refused or reset, a host name not found, a time-out, a full disk) read in Russian
// with the system's own words after them in brackets; any other reads "системная ошибка" with
// the system's words after it.
#pragma once
#include <string>
#include <string_view>
#include <system_error>

namespace tw {

// The Russian for a common errno value; empty for any other.
std::string_view errno_russian(int e);

// An errno value: "{Russian} ({system text}, os error N)", e.g. "уже существует (File exists,
// os error 17)"; "системная ошибка ({system text}, os error N)" for an uncommon one.
std::string errno_text(int e);

// The lead of a system failure without a Russian text of its own.
inline constexpr std::string_view kSystemErrorText = "системная ошибка";

// A host name that gave no address.
inline constexpr std::string_view kHostNotFoundText = "имя узла не найдено";
// A connection the other side closed.
inline constexpr std::string_view kClosedByPeerText = "соединение закрыто другой стороной";

// "{russian} ({words})": a library's own words after the Russian; the words alone when
// `russian` is empty.
std::string russian_first(std::string_view russian, std::string_view words);

// An std::error_code: errno_text for the system's codes, else "системная ошибка ({message})".
std::string error_code_text(const std::error_code& ec);

}  // namespace tw
