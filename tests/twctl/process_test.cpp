// Runs the built twctl as a separate process: streams, exit codes, data directory, concurrency.
#include <fcntl.h>
#include <signal.h>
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
#include "db/open.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "../support/foreign_dir.hpp"
#include "../support/temp_dir.hpp"

// POSIX leaves the declaration of this variable to the program; start copies the inherited
// environment from it.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Fixes the name prefix so that Sandbox can hold one as a default-constructed member.
struct TempDir : twtest::TempDir {
  TempDir() : twtest::TempDir("tw-proc") {}
};

// The code is the exit status, 128 plus the signal number for a killed process, or 124 when
// finish_within gave up. It stays -1 until a finish function sets it.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Environment changes: a value sets the variable, none unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The environment every run starts from: no variable that picks a data directory.
EnvChanges base_env(const fs::path& home) {
  // With both directory variables unset and HOME inside the sandbox, the default data directory
  // lands under the sandbox, and the developer's own settings cannot leak into a run.
  return {{"TW_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", home.string()}};
}

// A started process and the files that receive its two streams. Pass it once to finish or
// finish_within: they reap the process, and the files are complete only after it has ended.
struct Child {
  pid_t pid = -1;
  fs::path out, err;
};

// Starts twctl and returns without waiting, so tests can have several running at once. Arguments
// and environment are fully built before the fork; between fork and execve the child then makes
// plain system calls and has no strings or vectors to build.
Child start(const std::vector<std::string>& args, const EnvChanges& env, const fs::path& cwd,
            const fs::path& scratch) {
  // Being static, the counter gives every process of the test run its own number, so children
  // sharing a scratch folder do not overwrite each other's output. Both files of a child carry the
  // same number.
  static int counter = 0;
  Child c;
  c.out = scratch / ("out-" + std::to_string(++counter));
  c.err = scratch / ("err-" + std::to_string(counter));
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const std::string name = kv.substr(0, kv.find('='));
    // Inherited variables named in env are left out here, and the loop below adds back those with
    // a value. So a value replaces instead of making a second entry, and nullopt removes the
    // variable.
    if (!env.count(name)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  const std::string bin = std::string(TW_BINARY_DIR) + "/twctl";
  // execve wants pointers to non-const characters but does not change the strings, hence the
  // casts. The pointers refer to bin and args, which both live past the fork.
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execve finds the end of both arrays by a null pointer, so each one needs it as its last
  // element.
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    int o = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed redirection or chdir ends the child with 127, the same code as a failed execve, so
    // a broken setup shows up as an unexpected exit code. _exit leaves the stdio buffers and exit
    // handlers copied from the test process alone; a normal exit could print buffered test output
    // twice.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return c;
}

// Waits without a limit and reads the output only once the process is gone. A child ended by
// signal 11 is reported as 139. An output file that cannot be read counts as empty text.
Outcome finish(const Child& c) {
  Outcome r;
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = tw::read_file(c.out).value_or("");
  r.err = tw::read_file(c.err).value_or("");
  return r;
}

// finish with a deadline: a child still running after `secs` is killed and reported as 124,
// so a run that would hang fails the test instead of the suite.
Outcome finish_within(const Child& c, int secs) {
  // Polls every 20 ms, so a limit of 30 s means about 1500 polls. The counter adds up the sleeps
  // and not the time between them, which makes the real limit slightly longer.
  for (int waited_ms = 0;; waited_ms += 20) {
    int status = 0;
    const pid_t done = ::waitpid(c.pid, &status, WNOHANG);
    if (done == c.pid) {
      Outcome r;
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      r.out = tw::read_file(c.out).value_or("");
      r.err = tw::read_file(c.err).value_or("");
      return r;
    }
    if (waited_ms >= secs * 1000) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      Outcome r;
      // The killed child has been reaped by now, so it leaves no zombie. Standard output is left
      // empty in this outcome; standard error is kept because it may tell where the command got
      // stuck.
      r.code = 124;
      r.err = tw::read_file(c.err).value_or("");
      return r;
    }
    ::usleep(20 * 1000);
  }
}

// One private folder tree per test. tmp must stay the first member: the other paths are
// initialised from it, and members are initialised in order of declaration.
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
    // Entries of the caller win over the base ones. A nullopt goes through as well, which is how a
    // test runs a command without HOME.
    for (auto& [k, v] : extra) env[k] = v;
    return finish(start(args, env, cwd, scratch));
  }
  fs::path default_dir() const { return home / ".local/share/ruz.izazover.evov"; }
};

// Builds the whole expected standard error of a usage error: the message, a blank line, then the
// usage text with a closing newline.
std::string usage_error(const std::string& message) {
  return "ошибка: " + message + "\n\n" + tw::cli::usage_text() + "\n";
}

}  // namespace

// Help goes to standard output with code 0 and leaves standard error empty; a usage error does the
// opposite with code 2. The --data-dir row also shows that an option with a value is no substitute
// for a command, and that the folder it names is not made.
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

// The rows share one sandbox and run in order. The last two succeed, and role-get further down
// reads what they stored. Failures here exit with 1, unlike the 2 of a malformed command line; an
// unknown command still prints the usage text.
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
    // A failed command must leave standard output empty, so that a script reading JSON from it
    // gets nothing half-finished.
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
  // Parsing the output and printing it again must give the same bytes, which ties role-get to the
  // shared pretty layout.
  EXPECT_EQ(r.out, tw::dump_pretty(*v) + "\n");
  // The row passed a Russian synonym with spaces around it; the stored value is the trimmed,
  // canonical role name.
  EXPECT_EQ((*v)["role"], "employer");
  EXPECT_EQ((*v)["roleLabel"], "работодатель");
  // The wizard role follows from role-set, because the wizard-set rows that named a role were
  // rejected.
  EXPECT_EQ((*v)["wizardRole"], "employer");
  // The row asked for step 9 and succeeded, yet 6 is what comes back: a number that is too high is
  // lowered, not refused.
  EXPECT_EQ((*v)["wizardStep"], 6);
  EXPECT_EQ((*v)["wizardDone"], true);
  EXPECT_EQ(r.out.rfind("{\n  \"existingNode\": false,\n  \"keystore\": false,\n", 0), 0u) << r.out;
}

// Checks the same order of choice as the function-level test, but by where the real program leaves
// its database. A bare --data-dir makes a folder called "true", and an empty TW_DATA_DIR means the
// working folder itself.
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
    // A new sandbox for each row keeps a database made by one row from satisfying the check of
    // another.
    Sandbox s;
    // The sandbox path is not known when the table is built, so a leading @ stands for it: "@/xdg"
    // becomes the xdg folder inside the sandbox. Other values pass unchanged.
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
  // A plain file used as the directory and a path below a plain file must give the same reason,
  // each naming the path that was asked for.
  Outcome r = s.run({"role-get", "--data-dir", file.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ошибка: каталог " + file.string() + ": это не каталог (Not a directory, os error 20)\n");
  r = s.run({"role-get", "--data-dir", (file / "sub").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ошибка: каталог " + (file / "sub").string() + ": это не каталог (Not a directory, os error 20)\n");

  // A database file that is not a database is reported and left exactly as it was.
  const fs::path dir = s.tmp.path / "corrupt";
  fs::create_directories(dir);
  // The 15 characters and the zero byte form the 16-byte signature of an SQLite file. The content
  // therefore passes for a database at first sight and is rejected by what follows. The zero needs
  // its own push_back, since building a string from the literal stops before it.
  std::string garbage = "SQLite format 3";
  garbage.push_back('\0');
  garbage += std::string(4000, '\x7b');
  { std::ofstream(dir / "tarnwick.db", std::ios::binary) << garbage; }
  r = s.run({"role-set", "--role", "worker", "--data-dir", dir.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ошибка: база " + (dir / "tarnwick.db").string() + ": file is not a database\n");
  EXPECT_EQ(r.out, "");
  // Comparing the whole content shows that neither opening nor migrating wrote into the damaged
  // file.
  EXPECT_EQ(tw::read_file(dir / "tarnwick.db").value_or(""), garbage);

  // A directory in place of the database file: refused, named, before SQLite sees it.
  const fs::path blocked = s.tmp.path / "blocked";
  // Makes "tarnwick.db" itself a directory, together with its parent.
  fs::create_directories(blocked / "tarnwick.db");
  r = s.run({"role-get", "--data-dir", blocked.string()});
  EXPECT_EQ(r.code, 1);
  const std::string blocked_db = (blocked / "tarnwick.db").string();
  EXPECT_EQ(r.err, "ошибка: база " + blocked_db + ": " + blocked_db + ": не обычный файл\n");
}

// A data directory whose name looks like an SQLite URI is still a folder holding "tarnwick.db":
// what is saved stays there, and nothing lands in memory or beside it.
TEST(Process, UriLikeDataDirectoryKeepsWhatItSaves) {
  struct Case {
    std::vector<std::string> dir_args;
    EnvChanges env;
    std::string dir;    // the data directory, relative to the working folder
    std::string stray;  // where a URI reading would have put the database
  };
  const Case cases[] = {
      {{"--data-dir", "file:x?mode=memory&y="}, {}, "file:x?mode=memory&y=", "x"},
      {{}, {{"TW_DATA_DIR", "file:d/t?z="}}, "file:d/t?z=", "d"},
      {{"--data-dir", "file:m?vfs=memdb"}, {}, "file:m?vfs=memdb", "m"},
  };
  for (const Case& c : cases) {
    Sandbox s;
    // Both commands of a row need the same directory options. In the row that uses TW_DATA_DIR the
    // list is empty, and the environment passed to both runs does the choosing.
    auto with_dir = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.dir_args.begin(), c.dir_args.end());
      return args;
    };
    Outcome set = s.run(with_dir({"profile-set", "--headline", "kept"}), c.env);
    ASSERT_EQ(set.code, 0) << c.dir << ": " << set.err;
    Outcome got = s.run(with_dir({"profile-get"}), c.env);
    ASSERT_EQ(got.code, 0) << c.dir << ": " << got.err;
    // The value is read by a second process, so a database that lived in memory during the first
    // run would fail here.
    EXPECT_EQ((*tw::parse_json(got.out))["headline"], "kept") << c.dir;
    EXPECT_TRUE(fs::is_regular_file(s.cwd / c.dir / "tarnwick.db")) << c.dir;
    EXPECT_FALSE(fs::exists(s.cwd / c.stray)) << c.dir;
  }
}

// The data directory is owner-only and so is the database, whatever the umask; an existing
// directory and database with wider modes (as older builds left them) are narrowed and still open.
TEST(Process, DataDirectoryAndDatabaseAreOwnerOnly) {
  // A mask of 0 is inherited by the child and takes away no permission bits, so narrow modes can
  // come only from twctl itself. The destructor puts the old mask back even when an ASSERT leaves
  // the test early; the mask belongs to the whole process and would otherwise affect later tests.
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } open_umask;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the set-id and sticky bits in the comparison, so an unexpected one
    // fails too.
    return st.st_mode & 07777;
  };
  Sandbox s;
  // The parent folder does not exist either, so the run has to create two levels.
  const fs::path fresh = s.tmp.path / "parent" / "fresh";
  Outcome r = s.run({"profile-set", "--headline", "старое", "--data-dir", fresh.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "tarnwick.db"), 0600u);

  // Widens both modes by hand. The next command only reads the profile, and must still narrow them
  // again and find the stored headline.
  ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((fresh / "tarnwick.db").c_str(), 0644), 0);
  r = s.run({"profile-get", "--data-dir", fresh.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ((*tw::parse_json(r.out))["headline"], "старое");
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "tarnwick.db"), 0600u);
}

// A data directory another user owns, and a link planted at a companion of the database, end
// the run before any command with a message naming them; the link's target keeps its mode.
TEST(Process, ForeignDataDirectoryAndLinkedCompanionAreRefused) {
  Sandbox s;
  std::string why;
  // Where no directory of another owner can be arranged, why holds the reason and the test is
  // skipped instead of failing.
  const auto found = twtest::foreign_dir(s.tmp.path / "foreign", why);
  if (!found) GTEST_SKIP() << why;
  const fs::path foreign = *found;
  Outcome r = s.run({"profile-get", "--data-dir", foreign.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("ошибка: каталог " + foreign.string() + ": принадлежит другому пользователю"))
      << r.err;
  // The refusal must come before anything is created inside the other user's directory.
  EXPECT_FALSE(fs::exists(foreign / "tarnwick.db"));

  const fs::path data = s.tmp.path / "data";
  // The first run leaves a working database, so the link planted below is the sole reason for the
  // second run to fail.
  ASSERT_EQ(s.run({"profile-get", "--data-dir", data.string()}).code, 0);
  const fs::path outside = s.tmp.path / "outside";
  { std::ofstream(outside) << "x"; }
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  // Creating the link would fail on a name already taken. Removing a file that does not exist is
  // no error, so this works whether or not the first run left a -wal file behind.
  fs::remove(data / "tarnwick.db-wal");
  fs::create_symlink(outside, data / "tarnwick.db-wal");
  r = s.run({"profile-get", "--data-dir", data.string()});
  EXPECT_EQ(r.code, 1);
  const std::string db = (data / "tarnwick.db").string();
  EXPECT_EQ(r.err, "ошибка: база " + db + ": " + db + "-wal: символическая ссылка — открытие через неё запрещено\n");
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  // Had the narrowing of companion files followed the link, this mode would have become 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Process, ConcurrentWritersLoseNothing) {
  // Rounds of three processes started together on a fresh directory: they migrate the
  // same new database at once and each writes its own setting.
  for (int round = 0; round < 6; ++round) {
    // A sandbox per round means a new database each time, so the race to create and migrate it is
    // run six times and not once.
    Sandbox s;
    const std::string dir = (s.tmp.path / "data").string();
    const EnvChanges env = base_env(s.home);
    std::vector<Child> kids;
    // The three children are started before the first wait, which makes them overlap. They can be
    // waited for in any order: each writes to files, so none blocks on a full pipe.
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
    // The three settings come from three processes. One missing here would mean that a writer
    // stored an old copy of the others' data or that a migration undid a write.
    EXPECT_EQ((*v)["role"], "employer");
    EXPECT_EQ((*v)["wizardStep"], 4);
    EXPECT_EQ((*v)["wizardDone"], true);
  }
}

// Arguments are UTF-8 text: Cyrillic typed in a legacy 8-bit encoding is a usage error that names
// the option, and nothing reaches the database.
TEST(Process, NonUtf8ArgumentsAreUsageErrors) {
  Sandbox s;
  const std::string cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет" in windows-1251
  // Stores a valid headline first; the end of the test reads it back to show that the rejected
  // commands changed nothing.
  ASSERT_EQ(s.run({"profile-set", "--headline", "Привет"}).code, 0);
  // Each option is passed alone with the bad value, so the error can name no other. A new text
  // option of these commands belongs in this list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"profile-set",
       {"headline", "about", "roles", "skills", "location", "salary", "remote", "experience-years", "education",
        "employment", "schedule", "relocation", "languages", "extras"}},
      {"company-set",
       {"name", "legal-name", "industry", "about", "website", "domain", "inn", "size", "cities", "format",
        "directions", "benefits", "salary-range", "remote"}},
      {"role-set", {"role"}},
      {"wizard-set", {"step", "role", "done"}},
      {"relays-replace", {"url", "lane"}},
      {"relay-timeout-set", {"fast", "slow"}},
      {"event-publish", {"content", "tags", "kind", "password"}},
      {"identity-create", {"password", "label"}},
  };
  for (const auto& [command, options] : commands) {
    for (const auto& option : options) {
      Outcome r = s.run({command, "--" + option, cp1251});
      // Code 2 shows that the value is refused as a usage error, before missing companion options
      // could be reported with code 1.
      EXPECT_EQ(r.code, 2) << command << " --" << option;
      EXPECT_EQ(r.err, usage_error("--" + option + ": значение не в кодировке UTF-8")) << command << " --" << option;
      EXPECT_EQ(r.out, "");
    }
  }
  // When the option name or the command itself is broken, the message quotes the whole argument
  // with the bad byte shown as U+FFFD, whose UTF-8 bytes are EF BF BD. The message thus stays
  // valid UTF-8.
  Outcome bad_name = s.run({"profile-set", "--head\xcf" "line", "x"});
  EXPECT_EQ(bad_name.code, 2);
  EXPECT_EQ(bad_name.err, usage_error("аргумент «--head\xEF\xBF\xBDline» не в кодировке UTF-8"));
  Outcome bad_command = s.run({"profile-g\xe5t"});
  EXPECT_EQ(bad_command.code, 2);
  EXPECT_EQ(bad_command.err, usage_error("аргумент «profile-g\xEF\xBF\xBDt» не в кодировке UTF-8"));

  Outcome r = s.run({"profile-get"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ((*tw::parse_json(r.out))["headline"], "Привет");
  // identity-create was among the rejected commands, so no keystore may exist.
  EXPECT_FALSE(fs::exists(s.default_dir() / "keystore.json"));
  r = s.run({"relays-list"});
  EXPECT_EQ(r.out.find("\xef\xbf\xbd"), std::string::npos);
}

// A database written by an older build, another program or by hand may hold bytes that are not
// UTF-8. Strict readers name the field in Russian; lenient ones read them as U+FFFD. No command
// shows a library's exception text, and a card edit of other fields still works.
TEST(Process, NonUtf8StoredTextIsNamedOrReadLeniently) {
  struct Case {
    const char* sql;                   // puts invalid bytes into one column
    std::vector<std::string> command;  // a command that reads it
    int code;
    std::string err;  // exact standard error, or for code 0 empty
  };
  // Casting a blob to TEXT stores the bytes without checking the encoding. They are the same six
  // bytes as the windows-1251 word used in the test above.
  const std::string bad = "CAST(X'CFF0E8E2E5F2' AS TEXT)";
  const Case cases[] = {
      {"UPDATE profile SET headline = ?", {"profile-get"}, 1, "ошибка: поле headline: текст не в кодировке UTF-8\n"},
      {"UPDATE profile SET skills = ?", {"profile-get"}, 1, "ошибка: поле skills: текст не в кодировке UTF-8\n"},
      {"UPDATE company SET name = ?", {"company-get"}, 1, "ошибка: поле name: текст не в кодировке UTF-8\n"},
      {"UPDATE company SET salary_range = ?", {"company-get"}, 1,
       "ошибка: поле salary_range: текст не в кодировке UTF-8\n"},
      {"UPDATE profile SET headline = ?", {"role-get"}, 0, ""},
      {"UPDATE meta SET value = ? WHERE key = 'ui_role'", {"role-get"}, 0, ""},
      {"UPDATE meta SET value = ? WHERE key = 'nostr_npub'", {"role-get"}, 0, ""},
      {"UPDATE relays SET url = ? WHERE id = (SELECT min(id) FROM relays)", {"relays-list"}, 0, ""},
      {"UPDATE meta SET value = ? WHERE key = 'cards_paused_sides'", {"cards-paused"}, 0, ""},
  };
  for (const Case& c : cases) {
    Sandbox s;
    // These three commands create the rows and the role key that the statements in the table
    // change; an UPDATE without a matching row would plant nothing.
    ASSERT_EQ(s.run({"profile-set", "--headline", "h", "--skills", "go"}).code, 0);
    ASSERT_EQ(s.run({"company-set", "--name", "n", "--salary-range", "1"}).code, 0);
    ASSERT_EQ(s.run({"role-set", "--role", "worker"}).code, 0);
    {
      // The inner block closes this connection before twctl opens the database in its own process.
      auto db = tw::db_open(s.default_dir() / "tarnwick.db");
      ASSERT_TRUE(db);
      ASSERT_TRUE(tw::db_exec(*db, "INSERT OR REPLACE INTO meta(key, value) VALUES ('nostr_npub', 'x'), "
                                   "('cards_paused_sides', 'worker')"));
      std::string sql = c.sql;
      // The question mark is replaced as text and not bound, because what goes in is an SQL
      // expression.
      sql.replace(sql.find('?'), 1, bad);
      ASSERT_TRUE(db->exec(sql.c_str())) << sql;
      // Exactly one changed row proves that the bad bytes were planted. Otherwise a lenient row
      // could pass without testing anything.
      ASSERT_EQ(db->changes(), 1) << sql;
    }
    Outcome r = s.run(c.command);
    const std::string label = std::string(c.sql) + " / " + c.command[0];
    const std::string& want = c.err;
    EXPECT_EQ(r.code, c.code) << label << ": " << r.err;
    if (c.code == 0) {
      // Readers that accept the bytes must still print valid JSON and stay silent on standard
      // error.
      EXPECT_TRUE(tw::parse_json(r.out)) << label;
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_EQ(r.err, want) << label;
    }
    // Other fields of the cards can still be edited.
    EXPECT_EQ(s.run({"profile-set", "--location", "Казань"}).code, 0) << label;
    EXPECT_EQ(s.run({"company-set", "--industry", "IT"}).code, 0) << label;
  }
}

// Three commands editing different fields of one card at once: every value survives.
TEST(Process, ConcurrentCardEditsKeepEveryField) {
  Sandbox s;
  const std::string dir = (s.tmp.path / "data").string();
  const EnvChanges env = base_env(s.home);
  // Creates the database up front, so the rounds below race on card edits and not on the
  // migration.
  ASSERT_EQ(s.run({"profile-get", "--data-dir", dir}).code, 0);
  for (int round = 0; round < 12; ++round) {
    // The round number goes into each value. In round 3 a surviving "h2" would reveal that another
    // process wrote back a headline it had read earlier.
    const std::string n = std::to_string(round);
    std::vector<Child> kids;
    kids.push_back(start({"profile-set", "--headline", "h" + n, "--data-dir", dir}, env, s.cwd, s.scratch));
    kids.push_back(start({"profile-set", "--skills", "s" + n, "--data-dir", dir}, env, s.cwd, s.scratch));
    kids.push_back(start({"profile-set", "--location", "l" + n, "--data-dir", dir}, env, s.cwd, s.scratch));
    kids.push_back(start({"company-set", "--name", "n" + n, "--data-dir", dir}, env, s.cwd, s.scratch));
    kids.push_back(start({"company-set", "--industry", "i" + n, "--data-dir", dir}, env, s.cwd, s.scratch));
    kids.push_back(start({"company-set", "--cities", "c" + n, "--data-dir", dir}, env, s.cwd, s.scratch));
    // Waiting for all six children before reading makes sure the cards are compared after the last
    // write.
    for (const Child& k : kids) {
      Outcome r = finish(k);
      EXPECT_EQ(r.code, 0) << r.err;
    }
    auto worker = tw::parse_json(s.run({"profile-get", "--data-dir", dir}).out);
    auto company = tw::parse_json(s.run({"company-get", "--data-dir", dir}).out);
    ASSERT_TRUE(worker && company);
    EXPECT_EQ((*worker)["headline"], "h" + n);
    EXPECT_EQ((*worker)["skills"], "s" + n);
    EXPECT_EQ((*worker)["location"], "l" + n);
    EXPECT_EQ((*company)["name"], "n" + n);
    EXPECT_EQ((*company)["industry"], "i" + n);
    EXPECT_EQ((*company)["cities"], "c" + n);
  }
}

// A relay's password is never printed: relays-replace answers with the addresses as
// relays-list shows them.
TEST(Process, RelayPasswordsPrintedHidden) {
  Sandbox s;
  // One address has a user with a password, the other a single token in front of the host; the two
  // are hidden differently.
  Outcome r = s.run({"relays-replace", "--url", "ws://op:Zq9secret@127.0.0.1:1, wss://tok@relay.example/"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Zq9secret"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tok@"), std::string::npos) << r.out;
  const tw::Json replaced = *tw::parse_json(r.out);
  // With a password present the user name stays visible and the password turns into ***. A lone
  // token may itself be the secret, so it is replaced whole.
  EXPECT_EQ(replaced["relays"], tw::Json::array({"ws://op:***@127.0.0.1:1", "wss://***@relay.example/"}));
  Outcome list = s.run({"relays-list"});
  ASSERT_EQ(list.code, 0) << list.err;
  const tw::Json rows = (*tw::parse_json(list.out))["relays"];
  tw::Json listed = tw::Json::array();
  // relays-list can also return rows of other lanes, so the comparison keeps the public ones,
  // where the replaced addresses are expected in the same order.
  for (const auto& row : rows)
    if (row["lane"] == "public") listed.push_back(row["url"]);
  EXPECT_EQ(listed, replaced["relays"]);
}

// A FIFO planted at a lock file or at a file of the data directory is refused at once, naming
// it: no command waits for a writer that never comes.
TEST(Process, PlantedFifoInDataDirectoryIsRefusedAtOnce) {
  Sandbox s;
  const fs::path data = s.tmp.path / "data";
  const std::string dir = data.string();
  // The identity and the pack must exist first, so that each command gets as far as the file its
  // row plants.
  Outcome made = s.run({"identity-create", "--password", "pw-fifo-1", "--data-dir", dir});
  ASSERT_EQ(made.code, 0) << made.err;
  made = s.run({"pack-set", "--password", "pw-fifo-1", "--summary", "x", "--data-dir", dir});
  ASSERT_EQ(made.code, 0) << made.err;
  struct Case {
    const char* file;
    std::vector<std::string> args;
  };
  // pack.enc.json appears twice because both pack-set and pack-export open it. The identity-create
  // row uses another password: if it replaced the keystore, opening the pack with the first
  // password at the end would fail.
  const Case cases[] = {
      {"keystore.lock", {"identity-create", "--password", "pw-fifo-2"}},
      {"pack.lock", {"pack-set", "--password", "pw-fifo-1", "--summary", "x"}},
      {"keystore.json", {"pack-set", "--password", "pw-fifo-1", "--summary", "x"}},
      {"pack.enc.json", {"pack-set", "--password", "pw-fifo-1", "--summary", "x"}},
      {"pack.keys.json", {"pack-set", "--password", "pw-fifo-1", "--summary", "x"}},
      {"pack.enc.json", {"pack-export", "--out", (s.scratch / "export.json").string()}},
  };
  for (const Case& c : cases) {
    const fs::path planted = data / c.file;
    const fs::path aside = data / (std::string(c.file) + ".aside");
    std::error_code ec;
    // The error code is ignored because a file named in a row, such as a lock, need not exist;
    // there is then nothing to move or to put back later.
    fs::rename(planted, aside, ec);
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0) << c.file;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data-dir", dir});
    // Opening a FIFO for reading normally blocks until a writer appears. The deadline turns such a
    // hang into code 124, which fails the check for 1 below.
    Outcome r = finish_within(start(args, base_env(s.home), s.cwd, s.scratch), 30);
    EXPECT_EQ(r.code, 1) << c.file << ": " << r.err;
    EXPECT_NE(r.err.find(planted.string() + ": не обычный файл"), std::string::npos) << c.file << ": " << r.err;
    // Puts the real file back before the next row, so each row meets one planted FIFO in an
    // otherwise whole directory.
    fs::remove(planted);
    if (fs::exists(aside)) fs::rename(aside, planted);
  }
  // Nothing was lost on the way: the key and the pack still open.
  Outcome again = s.run({"pack-load", "--password", "pw-fifo-1", "--data-dir", dir});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("\"summary\""), std::string::npos) << again.out;
}
