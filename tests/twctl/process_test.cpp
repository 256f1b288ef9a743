// Runs the built twctl as a separate process: streams, exit codes, data directory, concurrency.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bin/twctl/usage.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "../support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct TempDir : twtest::TempDir {
  TempDir() : twtest::TempDir("tw-proc") {}
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Environment changes: a value sets the variable, none unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The environment every run starts from: no variable that picks a data directory.
EnvChanges base_env(const fs::path& home) {
  return {{"TW_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", home.string()}};
}

struct Child {
  pid_t pid = -1;
  fs::path out, err;
};

Child start(const std::vector<std::string>& args, const EnvChanges& env, const fs::path& cwd,
            const fs::path& scratch) {
  static int counter = 0;
  Child c;
  c.out = scratch / ("out-" + std::to_string(++counter));
  c.err = scratch / ("err-" + std::to_string(counter));
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const std::string name = kv.substr(0, kv.find('='));
    if (!env.count(name)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  const std::string bin = std::string(TW_BINARY_DIR) + "/twctl";
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    int o = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return c;
}

Outcome finish(const Child& c) {
  Outcome r;
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = tw::read_file(c.out).value_or("");
  r.err = tw::read_file(c.err).value_or("");
  return r;
}

struct Sandbox {
  TempDir tmp;
  fs::path home = tmp.path / "home";
  fs::path cwd = tmp.path / "cwd";
  fs::path scratch = tmp.path / "scratch";
  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(cwd);
    fs::create_directories(scratch);
  }
  Outcome run(const std::vector<std::string>& args, EnvChanges extra = {}) {
    EnvChanges env = base_env(home);
    for (auto& [k, v] : extra) env[k] = v;
    return finish(start(args, env, cwd, scratch));
  }
  fs::path default_dir() const { return home / ".local/share/ruz.izazover.evov"; }
};

std::string usage_error(const std::string& message) {
  return "ошибка: " + message + "\n\n" + tw::cli::usage_text() + "\n";
}

}  // namespace

TEST(Process, HelpAndUsageErrors) {
  Sandbox s;
  const std::string help = tw::cli::usage_text() + "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 0, help, ""},
      {{"event-publish", "--content", "-h"}, 0, help, ""},
      {{"--help", "extra", "more"}, 0, help, ""},
      {{"--data-dir", (s.tmp.path / "never").string()}, 2, "", usage_error("не указана команда")},
      {{"role-get", "extra"}, 2, "", usage_error("лишний аргумент: extra")},
      {{"role-get", ""}, 2, "", usage_error("лишний аргумент: ")},
      {{"--role", "worker"}, 2, "", usage_error("не указана команда")},
  };
  for (const Case& c : cases) {
    Outcome r = s.run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // None of these touched a data directory.
  EXPECT_FALSE(fs::exists(s.home / ".local"));
  EXPECT_FALSE(fs::exists(s.tmp.path / "never"));
  EXPECT_TRUE(fs::is_empty(s.cwd));
}

TEST(Process, CommandResultsAndErrors) {
  Sandbox s;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact standard error
  };
  const Case cases[] = {
      {{"Role-get"}, 1, "ошибка: неизвестная команда: Role-get\n\n" + tw::cli::usage_text() + "\n"},
      {{"role-set"}, 1, "ошибка: нужна опция --role\n"},
      {{"role-set", "--role", ""}, 1, "ошибка: нужна опция --role\n"},
      {{"role-set", "--role", "Boss"}, 1, "ошибка: неизвестная роль «boss»: worker|employer|both\n"},
      {{"wizard-set"}, 1, "ошибка: укажите хотя бы одно из: --step N, --role R, --done true|false\n"},
      {{"wizard-set", "--step", "x", "--role", "bad"}, 1, "ошибка: --step: нужно целое число\n"},
      {{"wizard-set", "--step", "99999999999999999999"}, 1, "ошибка: --step: нужно целое число\n"},
      {{"wizard-set", "--role", "bad", "--step", "2"}, 1, "ошибка: неизвестная роль «bad»: worker|employer|both\n"},
      {{"role-set", "--role", " Наниматель "}, 0, ""},
      {{"wizard-set", "--step", " 9 ", "--done", "Да"}, 0, ""},
  };
  for (const Case& c : cases) {
    Outcome r = s.run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.err, c.err) << label;
    if (c.code != 0) {
      EXPECT_EQ(r.out, "") << label;
    }
  }
  // An unknown command still created and migrated the database.
  EXPECT_TRUE(fs::exists(s.default_dir() / "tarnwick.db"));

  Outcome r = s.run({"role-get"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = tw::parse_json(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(r.out, tw::dump_pretty(*v) + "\n");
  EXPECT_EQ((*v)["role"], "employer");
  EXPECT_EQ((*v)["roleLabel"], "работодатель");
  EXPECT_EQ((*v)["wizardRole"], "employer");
  EXPECT_EQ((*v)["wizardStep"], 6);
  EXPECT_EQ((*v)["wizardDone"], true);
  EXPECT_EQ(r.out.rfind("{\n  \"existingNode\": false,\n  \"keystore\": false,\n", 0), 0u) << r.out;
}

TEST(Process, DataDirectoryChain) {
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string where;  // database location, relative to the sandbox
  };
  const Case cases[] = {
      {{"role-get"}, {}, "home/.local/share/ruz.izazover.evov/tarnwick.db"},
      {{"role-get"}, {{"XDG_DATA_HOME", "@/xdg"}}, "xdg/ruz.izazover.evov/tarnwick.db"},
      {{"role-get"}, {{"TW_DATA_DIR", "@/tw"}, {"XDG_DATA_HOME", "@/xdg"}}, "tw/tarnwick.db"},
      {{"role-get", "--data-dir", "@/opt"}, {{"TW_DATA_DIR", "@/tw"}}, "opt/tarnwick.db"},
      {{"role-get", "--data-dir", "rel/a"}, {{"TW_DATA_DIR", "@/tw"}}, "cwd/rel/a/tarnwick.db"},
      {{"role-get", "--data-dir"}, {}, "cwd/true/tarnwick.db"},
      {{"role-get"}, {{"TW_DATA_DIR", ""}}, "cwd/tarnwick.db"},
      {{"role-get"}, {{"TW_DATA_DIR", "\xff"}, {"XDG_DATA_HOME", "@/xdg"}}, "xdg/ruz.izazover.evov/tarnwick.db"},
      {{"role-get"}, {{"HOME", std::nullopt}}, "cwd/tarnwick-node-data/tarnwick.db"},
  };
  for (const Case& c : cases) {
    Sandbox s;
    auto expand = [&](std::string v) {
      if (v.rfind("@", 0) == 0) v = s.tmp.path.string() + v.substr(1);
      return v;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a));
    EnvChanges env;
    for (const auto& [k, v] : c.env) env[k] = v ? std::optional<std::string>(expand(*v)) : std::nullopt;
    Outcome r = s.run(args, env);
    EXPECT_EQ(r.code, 0) << c.where << ": " << r.err;
    EXPECT_TRUE(fs::exists(s.tmp.path / c.where)) << c.where;
  }
}

TEST(Process, BadDataDirectoryAndDatabase) {
  Sandbox s;
  const fs::path file = s.tmp.path / "afile";
  { std::ofstream(file) << "x"; }
  Outcome r = s.run({"role-get", "--data-dir", file.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ошибка: каталог " + file.string() + ": Not a directory (os error 20)\n");
  r = s.run({"role-get", "--data-dir", (file / "sub").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ошибка: каталог " + (file / "sub").string() + ": Not a directory (os error 20)\n");

  // A database file that is not a database is reported and left exactly as it was.
  const fs::path dir = s.tmp.path / "corrupt";
  fs::create_directories(dir);
  std::string garbage = "SQLite format 3";
  garbage.push_back('\0');
  garbage += std::string(4000, '\x7b');
  { std::ofstream(dir / "tarnwick.db", std::ios::binary) << garbage; }
  r = s.run({"role-set", "--role", "worker", "--data-dir", dir.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ошибка: база " + (dir / "tarnwick.db").string() + ": file is not a database\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tw::read_file(dir / "tarnwick.db").value_or(""), garbage);

  // A directory in place of the database file.
  const fs::path blocked = s.tmp.path / "blocked";
  fs::create_directories(blocked / "tarnwick.db");
  r = s.run({"role-get", "--data-dir", blocked.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ошибка: база " + (blocked / "tarnwick.db").string() + ": unable to open database file\n");
}

TEST(Process, ConcurrentWritersLoseNothing) {
  // Rounds of three processes started together on a fresh directory: they migrate the
  // same new database at once and each writes its own setting.
  for (int round = 0; round < 6; ++round) {
    Sandbox s;
    const std::string dir = (s.tmp.path / "data").string();
    const EnvChanges env = base_env(s.home);
    std::vector<Child> kids;
    kids.push_back(start({"role-set", "--role", "employer", "--data-dir", dir}, env, s.cwd, s.scratch));
    kids.push_back(start({"wizard-set", "--step", "4", "--data-dir", dir}, env, s.cwd, s.scratch));
    kids.push_back(start({"wizard-set", "--done", "true", "--data-dir", dir}, env, s.cwd, s.scratch));
    for (const Child& k : kids) {
      Outcome r = finish(k);
      EXPECT_EQ(r.code, 0) << r.err;
    }
    Outcome r = s.run({"role-get", "--data-dir", dir});
    ASSERT_EQ(r.code, 0) << r.err;
    auto v = tw::parse_json(r.out);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["role"], "employer");
    EXPECT_EQ((*v)["wizardStep"], 4);
    EXPECT_EQ((*v)["wizardDone"], true);
  }
}
