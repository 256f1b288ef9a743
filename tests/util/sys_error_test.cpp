// System failures in Russian: the common errno values, std::error_code, and a real file read.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "../support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/sys_error.hpp"

using namespace tw;

// Every failure leads in Russian, the system's words and number in brackets.
TEST(SysErrorText, FailuresLeadInRussianWithTheSystemWordsInBrackets) {
  const std::pair<int, std::string> cases[] = {
      {ENOENT, "нет такого файла или каталога (No such file or directory, os error 2)"},
      {EACCES, "доступ запрещён (Permission denied, os error 13)"},
      {ECONNREFUSED, "в соединении отказано (Connection refused, os error 111)"},
      {ECONNRESET, "соединение сброшено другой стороной (Connection reset by peer, os error 104)"},
      {ETIMEDOUT, "время ожидания истекло (Connection timed out, os error 110)"},
      {ENOSPC, "нет места на диске (No space left on device, os error 28)"},
      {EEXIST, "уже существует (File exists, os error 17)"},
      {EINVAL, "системная ошибка (Invalid argument, os error 22)"},  // not a common failure
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(errno_text(e), text) << e;

  EXPECT_EQ(error_code_text(std::make_error_code(std::errc::permission_denied)),
            "доступ запрещён (Permission denied, os error 13)");
  EXPECT_EQ(error_code_text(std::error_code(ENOSPC, std::system_category())),
            "нет места на диске (No space left on device, os error 28)");
  EXPECT_EQ(error_code_text(std::make_error_code(std::io_errc::stream)), "системная ошибка (iostream error)");

  EXPECT_EQ(russian_first(kHostNotFoundText, "Could not resolve host: x"),
            "имя узла не найдено (Could not resolve host: x)");
  EXPECT_EQ(russian_first("", "TLS alert"), "TLS alert");
}

TEST(SysErrorText, MissingFileReadNamesThePathInRussian) {
  twtest::TempDir d("tw-syserr");
  const auto missing = d.path / "pack.enc.json";
  auto r = read_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), missing.string() + ": нет такого файла или каталога (No such file or directory, os error 2)");
}
