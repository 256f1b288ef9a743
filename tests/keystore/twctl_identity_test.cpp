// The identity commands of twctl, run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "crypto/event.hpp"
#include "keystore/keystore.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
namespace fsys = std::filesystem;

namespace {
struct CliRun {
  int code;
  std::string out, err;
};

// The args string goes through the shell, so callers quote values that contain spaces themselves.
// Stdout arrives over the pipe while stderr goes to a file in the data directory, which keeps the
// two streams apart; each run overwrites that file.
CliRun twctl(const fsys::path& dir, const std::string& args) {
  fsys::path errf = dir / "stderr.txt";
  std::string cmd = std::string(TW_BINARY_DIR) + "/twctl --data-dir '" + dir.string() + "' " + args + " 2>'" +
                    errf.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  CliRun r{};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // pclose waits for the process to end, so the stderr file is complete when it is read below.
  // Anything but a normal exit becomes -1, a value no exit status can have.
  int st = pclose(f);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = read_file(errf).value_or("");
  return r;
}

struct IdentityDir : twtest::TempDir {
  IdentityDir() : twtest::TempDir("tw-twctl-id") {}
};
}  // namespace

TEST(TwctlIdentity, CreateStatusNsecAndCreateTwice) {
  IdentityDir d;
  std::string ks = (d.path / "keystore.json").string();
  CliRun s0 = twctl(d.path, "identity-status");
  ASSERT_EQ(s0.code, 0) << s0.err;
  auto v0 = *parse_json(s0.out);
  EXPECT_EQ(v0["exists"], false);
  EXPECT_TRUE(v0["pubkey"].is_null());
  EXPECT_EQ(v0["keystorePath"], ks);

  CliRun c = twctl(d.path, "identity-create --password 'долгий пароль'");
  ASSERT_EQ(c.code, 0) << c.err;
  auto cv = *parse_json(c.out);
  std::string nsec = cv["nsec"];
  // The first quote in the output opens the first member's name, so equal positions mean nsec is
  // printed first.
  EXPECT_EQ(c.out.find("\"nsec\""), c.out.find('"'));  // members print nsec, recoveryHint, status
  EXPECT_LT(c.out.find("\"recoveryHint\""), c.out.find("\"status\""));
  EXPECT_EQ(c.err, "ВНИМАНИЕ: nsec показывается один раз — сохраните его офлайн:\n" + nsec + "\n");
  EXPECT_EQ(cv["status"]["label"], "личный узел");
  EXPECT_EQ(cv["status"]["exists"], true);
  // Kept byte for byte, to show below that the refused second create did not touch the file.
  std::string first = *read_file(ks);

  CliRun again = twctl(d.path, "identity-create --password 'другой пароль'");
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "ошибка: keystore уже есть: " + ks + ". Импортируйте другой nsec или удалите файл вручную\n");
  EXPECT_EQ(*read_file(ks), first);

  CliRun st = twctl(d.path, "identity-status");
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(parse_json(st.out)->at("pubkey"), cv["status"]["pubkey"]);

  CliRun n = twctl(d.path, "identity-nsec --password 'долгий пароль'");
  ASSERT_EQ(n.code, 0) << n.err;
  EXPECT_EQ(parse_json(n.out)->at("nsec"), nsec);
  CliRun wrong = twctl(d.path, "identity-nsec --password 'не тот пароль'");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "ошибка: неверный пароль или повреждённый keystore\n");
  // A wrong password must leave stdout empty, so a script reading it gets no partial result.
  EXPECT_EQ(wrong.out, "");
}

TEST(TwctlIdentity, ImportNsecOrHex) {
  IdentityDir d;
  KeyPair k = KeyPair::generate();
  std::string nsec = nsec_encode(k.secret());
  CliRun none = twctl(d.path, "identity-import --password password1");
  EXPECT_EQ(none.err, "ошибка: нужна опция --nsec\n");
  // The shell strips only the quotes, so the spaces around the key reach the program, which has to
  // trim them.
  CliRun a = twctl(d.path, "identity-import --nsec ' " + nsec + " ' --password password1");
  ASSERT_EQ(a.code, 0) << a.err;
  auto av = *parse_json(a.out);
  EXPECT_EQ(av["pubkey"], pubkey_hex(k));
  EXPECT_EQ(av["label"], "импортированный ключ");
  EXPECT_EQ(a.err, "");
  std::string hex = hex_encode(k.secret().view());
  // Upper-case digits check that hex is read without regard to case.
  for (auto& ch : hex) ch = static_cast<char>(toupper(ch));
  // Import replaces without asking; the earlier file stays as a backup (or the copy is refused
  // within the same second, leaving the keystore untouched).
  sleep(1);
  CliRun b = twctl(d.path, "identity-import --secret " + hex + " --password password2 --label L");
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(parse_json(b.out)->at("label"), "L");
  CliRun bad = twctl(d.path, "identity-import --secret " + nsec.substr(0, nsec.size() - 1) + "q --password password2");
  // If the key already ended in q, the line above changed nothing and passed a valid key. Ending
  // in p instead makes the checksum wrong, and the keystore is still under password2 for the last
  // check.
  if (nsec.back() == 'q') bad = twctl(d.path, "identity-import --secret " + nsec.substr(0, nsec.size() - 1) + "p --password password2");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "ошибка: nsec: неверная контрольная сумма bech32 (invalid checksum)\n");
  EXPECT_EQ(twctl(d.path, "identity-nsec --password password2").code, 0);
}
