#include "util/sys_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tw {

std::string_view errno_russian(int e) {
  switch (e) {
    case ENOENT: return "нет такого файла или каталога";
    case EACCES: return "доступ запрещён";
    case EPERM: return "операция не разрешена";
    case EROFS: return "файловая система только для чтения";
    case ENOSPC: return "нет места на диске";
    case EDQUOT: return "превышена дисковая квота";
    case EEXIST: return "уже существует";
    case EISDIR: return "это каталог";
    case ENOTDIR: return "это не каталог";
    case ECONNREFUSED: return "в соединении отказано";
    case ECONNRESET: return "соединение сброшено другой стороной";
    case ECONNABORTED: return "соединение прервано";
    case EPIPE: return "соединение разорвано";
    case ENOTCONN: return "нет соединения";
    case ETIMEDOUT: return "время ожидания истекло";
    case EHOSTUNREACH: return "узел недоступен";
    case ENETUNREACH: return "сеть недоступна";
    case ENETDOWN: return "сеть не работает";
    case EADDRINUSE: return "адрес уже занят";
    case ECANCELED: return "операция отменена";
    case ENAMETOOLONG: return "слишком длинное имя файла";
    case ELOOP: return "слишком много символических ссылок";
    case EMFILE: return "открыто слишком много файлов";
    case EIO: return "ошибка ввода-вывода";
    default: return {};
  }
}

std::string errno_text(int e) {
  const std::string_view ru = errno_russian(e);
  return fmt::format("{} ({}, os error {})", ru.empty() ? kSystemErrorText : ru, std::strerror(e), e);
}

std::string russian_first(std::string_view russian, std::string_view words) {
  if (russian.empty()) return std::string(words);
  if (words.empty()) return std::string(russian);
  return fmt::format("{} ({})", russian, words);
}

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return errno_text(ec.value());
  return russian_first(kSystemErrorText, ec.message());
}

}  // namespace tw
