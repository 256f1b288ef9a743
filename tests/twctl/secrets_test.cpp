/*
 * Checks which source wins when credentials may come from options, a file or environment
 * variables, and what is reported when the chosen source is bad. Both tests write key files with
 * chosen modes into a temporary directory, then pass options and a map-backed environment lookup
 * to the function under test. The result is flattened into one string, so a value, nothing found
 * and an error are compared in the same way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "bin/twctl/secrets.hpp"

using namespace tw::cli;
namespace fs = std::filesystem;

namespace {
struct Files {
  fs::path dir;
  Files() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tw-secrets-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Files() {
    // With an error_code, remove_all does not throw on a filesystem error; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string put(const char* name, const std::string& text, unsigned mode) {
    fs::path p = dir / name;
    // The temporary stream closes at the end of this statement, so the mode is changed after the
    // write. Modes such as 0400 then cannot block it, and chmod is not narrowed by the umask.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(Secrets, IpfsToken) {
  Files f;
  const std::string good = f.put("tok", "  secret-token\n", 0600);
  const std::string open = f.put("open", "x", 0644);
  const std::string odd = f.put("odd", "x", 0604);
  // The owner cannot read this file, yet the expected error names the mode and not a failed open.
  const std::string group = f.put("group", "x", 0044);
  const std::string blank = f.put("blank", "\n", 0400);
  struct Case {
    OptionMap options;
    std::map<std::string, std::string> env;
    std::string want;  // "" = none, "E:..." = error
  };
  // An empty token-file option is an error, while an empty TARNWICK_IPFS_TOKEN_FILE falls through
  // to the token variable. Text from a file is trimmed; an option value keeps its blanks.
  const Case cases[] = {
      {{{"token", " opt "}}, {{"TARNWICK_IPFS_TOKEN", "env"}}, " opt "},
      {{{"token", ""}, {"token-file", good}}, {}, "secret-token"},
      {{{"token-file", ""}}, {}, "E:: нет такого файла или каталога (No such file or directory, os error 2)"},
      {{{"token-file", open}}, {},
       "E:" + open + ": права 644 — токен-файл должен быть доступен только владельцу (chmod 600)"},
      {{{"token-file", odd}}, {}, "E:" + odd + ": права 604 — токен-файл должен быть доступен только владельцу (chmod 600)"},
      {{{"token-file", group}}, {}, "E:" + group + ": права 44 — токен-файл должен быть доступен только владельцу (chmod 600)"},
      {{{"token-file", blank}}, {}, "E:" + blank + ": файл пустой"},
      {{{"token-file", f.dir.string() + "/none"}}, {{"TARNWICK_IPFS_TOKEN", "env"}},
       "E:" + f.dir.string() + "/none: нет такого файла или каталога (No such file or directory, os error 2)"},
      {{}, {{"TARNWICK_IPFS_TOKEN_FILE", good}, {"TARNWICK_IPFS_TOKEN", "env"}}, "secret-token"},
      {{}, {{"TARNWICK_IPFS_TOKEN_FILE", ""}, {"TARNWICK_IPFS_TOKEN", " env "}}, " env "},
      {{}, {{"TARNWICK_IPFS_TOKEN", "   "}}, ""},
      {{}, {{"TARNWICK_IPFS_TOKEN", "bad\xff"}}, ""},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    auto r = ipfs_token_source(c.options, env_of(c.env));
    const std::string got = r ? r->value_or("") : "E:" + r.error();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Secrets, S3Credentials) {
  Files f;
  const std::string good = f.put("c.json", R"({"accessKey":" AK ","secretKey":"SK","x":1})", 0600);
  const std::string num = f.put("n.json", R"({"accessKey":"AK","secretKey":5})", 0600);
  const std::string arr = f.put("a.json", "[]", 0600);
  const std::string bad = f.put("b.json", "{nope", 0600);
  const std::string open = f.put("o.json", "{}", 0640);
  struct Case {
    OptionMap options;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::map<std::string, std::string> env_keys = {{"TARNWICK_S3_ACCESS_KEY", " EA "},
                                                       {"TARNWICK_S3_SECRET_KEY", "ES\n"}};
  // A pair counts when both halves are non-empty: a lone access-key with an empty secret-key
  // yields to the environment. Environment values are trimmed, those from options and files are
  // not.
  const Case cases[] = {
      {{{"access-key", " a "}, {"secret-key", "s"}}, env_keys, "explicit| a |s"},
      {{{"access-key", "a"}}, {}, ""},
      {{{"access-key", "a"}, {"secret-key", ""}}, env_keys, "env|EA|ES"},
      {{{"creds-file", good}}, env_keys, "file| AK |SK"},
      {{{"creds-file", ""}}, env_keys, "env|EA|ES"},
      {{{"creds-file", num}}, env_keys, "E:" + num + ": нужны поля accessKey и secretKey"},
      {{{"creds-file", arr}}, {}, "E:" + arr + ": нужны поля accessKey и secretKey"},
      {{{"creds-file", bad}}, {}, "E:" + bad + ": JSON: syntax error at line 1 column 3"},
      {{{"creds-file", open}}, {},
       "E:" + open + ": права 640 — файл с ключами должен быть доступен только владельцу (chmod 600)"},
      {{}, {{"TARNWICK_S3_ACCESS_KEY", "EA"}, {"TARNWICK_S3_SECRET_KEY", " "}}, ""},
  };
  for (const Case& c : cases) {
    auto r = s3_credentials_source(c.options, env_of(c.env));
    std::string got;
    if (!r) got = "E:" + r.error();
    else if (*r) got = (*r)->source + "|" + (*r)->access_key + "|" + (*r)->secret_key;
    EXPECT_EQ(got, c.want);
  }
}
