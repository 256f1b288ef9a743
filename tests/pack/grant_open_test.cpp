// A candidate's pack granted to an employer and opened by it, without relays: the sections the
// grant wraps, the reduced file index, the refusals, a rotation that closes the old grant, an
// approval whose record after the publish fails, and the received grant's state as the files
// opened show it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../support/exchange_db.hpp"
#include "db/meta.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_journal.hpp"
#include "files/file_index.hpp"
#include "keystore/keystore.hpp"
#include "pack/ops.hpp"
#include "pack/storage.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

using namespace tw;

namespace {

KeyPair grant_open_key(uint8_t fill) {
  uint8_t sk[32];
  std::fill(sk, sk + 32, fill);
  return *KeyPair::from_secret(sk);
}

FileEntry entry(const std::string& id, const std::string& name, int chunks) {
  FileEntry e;
  e.id = id;
  e.name = name;
  e.size = 10;
  e.chunk_size = 4;
  e.key = "a2V5";
  for (int i = 0; i < chunks; ++i) e.chunks.push_back(std::string(63, 'a') + static_cast<char>('0' + i) + id);
  for (auto& c : e.chunks) c = c.substr(c.size() - 64);
  return e;
}

}  // namespace

TEST(GrantOpen, EmployerOpensExactlyWhatWasGranted) {
  twtest::ExchangeDb cand_db;
  twtest::TempDir emp_dir("tw-emp");
  const KeyPair cand = grant_open_key(21), emp = grant_open_key(22), stranger = grant_open_key(23);
  auto manifest = save_pack(cand_db.db, cand_db.dir.path, cand.secret(),
                            {{"summary", "О себе"}, {"experience", "Опыт"}, {"education", "Вуз"}});
  ASSERT_TRUE(manifest) << manifest.error();
  FileIndex index;
  index.files = {entry("f1", "cv.pdf", 1), entry("f2", "diploma.pdf", 4), entry("f3", "x.txt", 0)};
  index.presigned = {{index.files[1].chunks[0], "http://a"}, {index.files[1].chunks[3], "http://b"}};
  ASSERT_TRUE(save_file_index(cand_db.db, cand_db.dir.path, cand.secret(), index));
  const std::string pack_id = manifest->id;

  auto built = build_grant(cand_db.dir.path, cand, pubkey_hex(emp), pack_id, {"summary", "files", "education"}, 3600,
                           std::vector<std::string>{"f2:1-2", "f1:0"});
  ASSERT_TRUE(built) << built.error();
  const GrantPayload& g = built->payload;
  EXPECT_EQ(g.id.size(), 16u);
  EXPECT_EQ(g.expiresAt - g.createdAt, 3600);
  ASSERT_EQ(g.wraps.size(), 2u);  // "files" is released only through the reduced index
  EXPECT_EQ(g.wraps[0].section, "summary");
  EXPECT_EQ(g.wraps[1].section, "education");
  ASSERT_TRUE(g.files);
  EXPECT_EQ(g.files->ids, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(g.files->ranges.size(), 1u);  // f1:0 covers the whole one-chunk file
  EXPECT_EQ(g.files->ranges.at("f2"), std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(built->content, serialize_grant_payload(g));

  const auto pack_file = cand_db.dir.path / "pack.enc.json";
  auto opened = open_grant_sections(emp_dir.path, emp, g, pack_file);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->size(), 2u);
  EXPECT_EQ((*opened)[0], std::make_pair(std::string("summary"), std::string("О себе")));
  EXPECT_EQ((*opened)[1], std::make_pair(std::string("education"), std::string("Вуз")));

  auto granted = open_grant_file_index(emp.secret(), g);
  ASSERT_TRUE(granted) << granted.error();
  FileIndex reduced = parse_file_index(*granted);
  ASSERT_EQ(reduced.files.size(), 2u);
  EXPECT_EQ(reduced.files[0].id, "f1");
  EXPECT_FALSE(reduced.files[0].partial);
  EXPECT_EQ(reduced.files[1].chunks, (std::vector<std::string>{index.files[1].chunks[1], index.files[1].chunks[2]}));
  EXPECT_EQ(reduced.files[1].chunk_start, 1u);
  EXPECT_TRUE(reduced.files[1].partial);
  EXPECT_EQ(reduced.files[1].key, index.files[1].key);
  EXPECT_TRUE(reduced.presigned.empty());  // neither linked chunk was granted

  // Someone else's key opens nothing; a pack of another id is refused before any key is used.
  EXPECT_EQ(open_grant_sections(emp_dir.path, stranger, g, pack_file).error(),
            "не удалось развернуть ключ секции (грант не для этого ключа?)");
  GrantPayload other = g;
  other.packId = "ffffffffffffffff";
  EXPECT_EQ(open_grant_sections(emp_dir.path, emp, other, pack_file).error(),
            "файл пакета " + pack_id + " не совпадает с грантом (ожидался ffffffffffffffff)");
  GrantPayload expired = g;
  expired.expiresAt = 1;
  EXPECT_EQ(open_grant_sections(emp_dir.path, emp, expired, pack_file).error(), "срок гранта истёк");
  // A named pack file over the pack file's cap is refused by its length, unread.
  const auto big = emp_dir.path / "big.enc.json";
  ASSERT_TRUE(write_file_atomic(big, "{"));
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kPackFileMaxBytes) + 1), 0);
  EXPECT_EQ(open_grant_sections(emp_dir.path, emp, g, big).error(),
            fmt::format("{}: файл больше {} байт", big.string(), kPackFileMaxBytes));

  // Build refusals.
  auto refuse = [&](std::vector<std::string> scope, std::vector<std::string> files) {
    return build_grant(cand_db.dir.path, cand, pubkey_hex(emp), pack_id, scope, 60, files).error();
  };
  EXPECT_EQ(refuse({"summary"}, {"f1"}), "отдельные файлы выдаются только вместе с секцией files");
  EXPECT_EQ(refuse({"projects"}, {}), "в пакете нет секции projects");
  EXPECT_EQ(refuse({"files"}, {"f9", "f7"}), "в пакете нет файлов с id: f7, f9");
  EXPECT_EQ(refuse({"files"}, {"f2:1-4"}),
            "диапазон 1-4 для файла «diploma.pdf» выходит за пределы: в файле 4 чанк(ов)");
  EXPECT_EQ(refuse({"files"}, {"f3:0"}), "файл «x.txt» пуст — диапазон чанков не выдать");
  EXPECT_EQ(build_grant(cand_db.dir.path, cand, pubkey_hex(emp), "other", {"summary"}, 60, std::nullopt).error(),
            "пакет не найден или ключи не совпадают");

  // After a rotation the old grant no longer opens the rotated section.
  ASSERT_TRUE(rotate_pack_keys(cand_db.db, cand_db.dir.path, cand.secret(), {"summary"}));
  auto after = open_grant_sections(emp_dir.path, emp, g, pack_file);
  EXPECT_FALSE(after);
}

// The grant's row, the request's link and its state are written together or not at all. Before
// the wrap leaves (here the link, refused by the database) a failure ends the approval with
// nothing journalled and nothing sent. Once the grant is out (here the request's state after no
// relay took the wrap) it is a warning: the approval stands, its grant journalled and the request
// answered as before the publish, so nobody is led to approve it a second time.
TEST(GrantOpen, GrantRowAndRequestAreRecordedTogether) {
  const struct {
    const char* trigger;
    bool approved;
    const char* grant_state;  // "" for no row
    const char* request_state;
  } cases[] = {
      {"BEFORE INSERT ON meta WHEN NEW.key LIKE 'grant\\_request:%' ESCAPE '\\'", false, "", "pending"},
      {"BEFORE UPDATE OF state ON requests WHEN NEW.state = 'approve_failed'", true, "active", "approved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    twtest::ExchangeDb cand_db;
    const KeyPair cand = grant_open_key(31), emp = grant_open_key(32);
    const std::string password = "пароль кандидата";
    ASSERT_TRUE(keystore_create(cand_db.dir.path, cand.secret(), password, "c"));
    ASSERT_TRUE(save_pack(cand_db.db, cand_db.dir.path, cand.secret(), {{"summary", "О себе"}}));
    // A relay that refuses the connection: the grant is built and sent, no relay takes it.
    cand_db.exec("INSERT INTO relays(url, can_read, can_write, created_at) VALUES ('ws://127.0.0.1:1', 1, 1, 'x')");
    const std::string insert = "INSERT INTO requests(id, from_pubkey, state, created_at) VALUES ('r1', '" +
                               pubkey_hex(emp) + "', 'pending', '2024-05-01T00:00:00+00:00')";
    cand_db.exec(insert.c_str());
    const std::string trigger =
        std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'database is locked'); END";
    cand_db.exec(trigger.c_str());

    auto done = approve_access_request(cand_db.dir.path, cand_db.db, password, "r1", {"summary"}, std::nullopt, 3600);
    ASSERT_EQ(done.ok(), c.approved) << (done ? std::string() : done.error());
    if (done) {
      const std::string id = done->payload.id;
      ASSERT_EQ(done->warnings.size(), 1u);
      EXPECT_EQ(done->warnings[0], "грант " + id +
                                       " выдан, но его состояние в журнале грантов и состояние заявки не обновлены: "
                                       "database is locked")
          << done->warnings[0];
      EXPECT_EQ(meta_get(cand_db.db, "grant_request:" + id), std::optional<std::string>("r1"));
    } else {
      EXPECT_NE(done.error().find("database is locked"), std::string::npos) << done.error();
    }
    auto grant = *cand_db.db.prepare("SELECT role, state FROM grants");
    if (*c.grant_state) {
      ASSERT_TRUE(*grant.step());
      EXPECT_EQ(grant.text(0), "issued");
      EXPECT_EQ(grant.text(1), c.grant_state);
    }
    EXPECT_FALSE(*grant.step()) << "one row at most";
    auto request = *cand_db.db.prepare("SELECT state FROM requests WHERE id = 'r1'");
    ASSERT_TRUE(*request.step());
    EXPECT_EQ(request.text(0), c.request_state);
  }
}

namespace {

// An employer holding a received grant of the candidate's "summary"; the candidate saved its
// pack again after granting, so every copy below is newer than the grant. `older`: a grant and
// pack files from before files were signed (the grant announces no signature, the copies carry
// none).
struct GrantStates {
  twtest::ExchangeDb cand, emp;
  const KeyPair cand_key = grant_open_key(31), emp_key = grant_open_key(32);
  GrantPayload grant;
  bool older = false;
  explicit GrantStates(bool older_files = false) : older(older_files) {
    KdfParams kdf = kdf_params_default();
    kdf.m = 8;
    kdf.t = 1;
    EXPECT_TRUE(keystore_create(emp.dir.path, emp_key.secret(), "верный-пароль", "test", kdf));
    auto m = save_pack(cand.db, cand.dir.path, cand_key.secret(), {{"summary", "О себе"}, {"education", "Вуз"}});
    EXPECT_TRUE(m) << m.error();
    auto built = build_grant(cand.dir.path, cand_key, pubkey_hex(emp_key), m->id, {"summary"}, 3600, std::nullopt);
    EXPECT_TRUE(built) << built.error();
    grant = built->payload;
    if (older) grant.packSigned = false;
    EXPECT_TRUE(upsert_grant(emp.db, grant, "received", "active"));
    EXPECT_TRUE(save_pack(cand.db, cand.dir.path, cand_key.secret(), {{"education", "Вуз и курсы"}}));
  }
  // The candidate's pack file as it is now, changed by `edit` ("summary" envelope, whole file),
  // copied into the employer's folder; with `signer`, signed again by that key after the edit
  // (the candidate's: a file its own node wrote so).
  std::filesystem::path copy(const std::string& name,
                             const std::function<void(OJson& summary, OJson& file)>& edit = {},
                             const KeyPair* signer = nullptr) {
    OJson file = *parse_ojson(*read_file(cand.dir.path / "pack.enc.json"));
    for (auto& env : file["envelopes"])
      if (env["id"] == "summary" && edit) edit(env, file);
    if (signer) sign_copy(file, *signer);
    if (older) file.erase("sig");
    auto path = emp.dir.path / name;
    EXPECT_TRUE(write_file_atomic(path, file.dump(2), 0600));
    return path;
  }
  Result<std::vector<std::pair<std::string, std::string>>> open(const std::filesystem::path& file) {
    return open_grant(emp.dir.path, emp.db, "верный-пароль", grant.id, file);
  }
  std::string state() {
    auto st = *emp.db.prepare("SELECT state FROM grants WHERE id = ?1");
    st.bind(1, grant.id);
    return *st.step() ? st.text(0) : "<none>";
  }
  // Over the members in the order they stand, as the candidate's node signs what it writes.
  static void sign_copy(OJson& file, const KeyPair& by) {
    auto digest = pack_file_digest(file);
    ASSERT_TRUE(digest);
    const auto sig = schnorr_sign(by, digest->data());
    file["sig"] = hex_encode({sig.data(), sig.size()});
  }
};

// One base64 character changed to another.
void flip_char(OJson& text, std::size_t at) {
  std::string s = text.get<std::string>();
  s[at] = s[at] == 'A' ? 'B' : 'A';
  text = s;
}

}  // namespace

TEST(GrantOpen, DamagedCopyLeavesTheGrantOpenAndAGoodOpenReopensIt) {
  GrantStates t(true);
  const std::string tag = "не удалось расшифровать секцию summary (ключ не подходит)";
  const struct {
    const char* what;
    std::function<void(OJson&, OJson&)> damage;
    std::string error;
  } copies[] = {
      {"ciphertext", [](OJson& env, OJson&) { flip_char(env["ciphertext"], 10); }, tag},
      {"nonce", [](OJson& env, OJson&) { flip_char(env["nonce"], 5); }, tag},
      {"hash", [](OJson& env, OJson&) { flip_char(env["hash"], 0); }, "секция summary повреждена (хеш не совпал)"},
      {"not base64", [](OJson& env, OJson&) { env["ciphertext"] = "@@@@"; }, ""},
  };
  for (const auto& c : copies) {
    auto opened = t.open(t.copy("damaged.json", c.damage));
    ASSERT_FALSE(opened) << c.what;
    const std::string said = " — файл пакета повреждён: попросите у кандидата целую копию";
    EXPECT_TRUE(opened.error().ends_with(said)) << c.what << ": " << opened.error();
    if (!c.error.empty()) {
      EXPECT_EQ(opened.error(), c.error + said) << c.what;
    }
    EXPECT_EQ(t.state(), "active") << c.what;
  }
  // A row closed by such a copy before (the journal could not tell then) opens again on a good file.
  t.emp.exec("UPDATE grants SET state = 'revoked'");
  auto opened = t.open(t.copy("intact.json"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->at(0).second, "О себе");
  EXPECT_EQ(t.state(), "active");
}

// Sealed under other keys and newer than the grant, a file the candidate signed closes it; only
// a signed file that opens and is as new reopens it. A file from before signatures cannot say
// the keys changed: it closes nothing.
TEST(GrantOpen, ChangedKeysCloseTheGrantAndOnlyAsNewAFileReopensIt) {
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "files from before signatures" : "files the candidate signed");
    GrantStates t(older);
    EXPECT_EQ(t.grant.packSigned, !older);
    const auto before = t.copy("before.json");
    ASSERT_TRUE(rotate_pack_keys(t.cand.db, t.cand.dir.path, t.cand_key.secret(), {"summary"}));
    const std::string later = rfc3339(t.grant.createdAt + 10);
    const std::string closed = "не удалось расшифровать секцию summary (ключ не подходит) — кандидат, вероятно, "
                               "отозвал доступ: ключи пакета сменились после выдачи гранта";
    if (older) {
      auto unsigned_rotated = t.open(t.copy("rotated.json"));
      ASSERT_FALSE(unsigned_rotated);
      EXPECT_NE(unsigned_rotated.error().find("а файл не подписан кандидатом"), std::string::npos)
          << unsigned_rotated.error();
      EXPECT_EQ(t.state(), "active");
      ASSERT_TRUE(t.open(before));
      EXPECT_EQ(t.state(), "active");
      continue;
    }
    // A rotated file without key checks, signed by the candidate, closes the grant all the same.
    auto plain = t.open(t.copy(
        "rotated-plain.json",
        [&](OJson& env, OJson& file) {
          env.erase("keyCheck");
          file["updatedAt"] = later;
        },
        &t.cand_key));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), closed);
    EXPECT_EQ(t.state(), "revoked");
    EXPECT_EQ(t.open(t.copy("rotated.json")).error(), closed);
    EXPECT_EQ(t.state(), "revoked");
    // The copy from before the rotation still opens, but says nothing of the keys now.
    ASSERT_TRUE(t.open(before));
    EXPECT_EQ(t.state(), "revoked");
    // A signed file that opens and is as new as the one that closed the grant shows it stands.
    OJson renewed = *parse_ojson(*read_file(before));
    renewed["updatedAt"] = later;
    GrantStates::sign_copy(renewed, t.cand_key);
    ASSERT_TRUE(write_file_atomic(before, renewed.dump(2), 0600));
    ASSERT_TRUE(t.open(before));
    EXPECT_EQ(t.state(), "active");
  }
}

// A forged copy of the candidate's file: one byte of the summary envelope changed, no key check,
// dated far ahead. Nothing vouches for it (its signature fails, or it has none while the grant
// announces signatures), so it is named as damaged or not the candidate's and changes no state;
// the genuine file then opens and the grant stays active.
TEST(GrantOpen, ForgedCopyChangesNoStateAndTheGenuineFileStillOpens) {
  GrantStates t;
  auto forge = [](OJson& env, OJson& file) {
    flip_char(env["ciphertext"], 10);
    env.erase("keyCheck");
    file["updatedAt"] = "2099-01-01T00:00:00Z";
  };
  const std::string fails = "не сходится с ключом кандидата — файл повреждён или не от кандидата";
  const struct {
    const char* what;
    std::function<void(OJson&, OJson&)> edit;
    const KeyPair* signer;
    std::string says;
  } copies[] = {
      {"the candidate's signature kept", forge, nullptr, fails},
      {"signature stripped",
       [&](OJson& env, OJson& file) {
         forge(env, file);
         file.erase("sig");
       },
       nullptr, "не подписан кандидатом — он повреждён или не от кандидата"},
      {"signed by another key", forge, &t.emp_key, fails},
      {"signature not text",
       [&](OJson& env, OJson& file) {
         forge(env, file);
         file["sig"] = 7;
       },
       nullptr, fails},
  };
  auto closed_by = [&] {
    auto st = *t.emp.db.prepare("SELECT count(*) FROM meta WHERE key LIKE 'grant_closed_by:%'");
    EXPECT_TRUE(*st.step());
    return st.i64(0);
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.what);
    const auto forged = t.copy("forged.json", c.edit, c.signer);
    auto opened = t.open(forged);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(c.says), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find(forged.string()), std::string::npos) << opened.error();
    EXPECT_EQ(t.state(), "active");
    EXPECT_EQ(closed_by(), 0);
  }
  auto genuine = t.open(t.copy("genuine.json"));
  ASSERT_TRUE(genuine) << genuine.error();
  EXPECT_EQ(genuine->at(0).second, "О себе");
  EXPECT_EQ(t.state(), "active");

  // A grant from before signatures: the forged copy without a signature is not the candidate's
  // word either, and closes nothing.
  GrantStates older(true);
  auto unsigned_forged = older.open(older.copy("forged.json", forge));
  ASSERT_FALSE(unsigned_forged);
  EXPECT_NE(unsigned_forged.error().find("а файл не подписан кандидатом"), std::string::npos)
      << unsigned_forged.error();
  EXPECT_EQ(older.state(), "active");

  // A row such a copy closed before files were signed ("grant_closed_by" dated 2099): the
  // candidate's signed file opens it again.
  t.emp.exec("UPDATE grants SET state = 'revoked'");
  ASSERT_TRUE(meta_set(t.emp.db, "grant_closed_by:" + t.grant.id, "2099-01-01T00:00:00Z"));
  ASSERT_TRUE(t.open(t.copy("genuine.json")));
  EXPECT_EQ(t.state(), "active");
  EXPECT_EQ(closed_by(), 0);
}

// A save and the rotation after it within one second: the two files' dates differ only in their
// fractions. A file older than the one that closed the grant, by a fraction of a second or read
// at whole seconds, opens but does not reopen it, whether the close was recorded signed or
// (as an earlier version recorded it) without the mark; a file as new or newer reopens it.
TEST(GrantOpen, AnOlderFileWithinTheSecondDoesNotReopen) {
  GrantStates t;
  const std::string second = rfc3339(t.grant.createdAt).substr(0, 19);
  auto dated = [&](const std::string& name, const std::string& fraction) {
    return t.copy(name, [&](OJson&, OJson& file) { file["updatedAt"] = second + fraction + "+00:00"; }, &t.cand_key);
  };
  const std::filesystem::path older[] = {dated("save.json", ".2"), dated("whole.json", ""),
                                         dated("just-before.json", ".499999999")};
  const auto same = dated("same.json", ".500"), newer = dated("newer.json", ".5000001");
  ASSERT_TRUE(rotate_pack_keys(t.cand.db, t.cand.dir.path, t.cand_key.secret(), {"summary"}));
  const auto rotated = dated("rotated.json", ".5");
  auto close = [&] {
    auto closed = t.open(rotated);
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().find("ключи пакета сменились после выдачи гранта"), std::string::npos) << closed.error();
    ASSERT_EQ(t.state(), "revoked");
  };
  auto expect_older_keep_it_closed = [&](const char* how) {
    SCOPED_TRACE(how);
    for (const auto& file : older) {
      auto opened = t.open(file);
      ASSERT_TRUE(opened) << file << ": " << opened.error();
      EXPECT_EQ(t.state(), "revoked") << file;
    }
  };
  close();
  expect_older_keep_it_closed("closed by a signed file");
  t.emp.exec("DELETE FROM meta WHERE key LIKE 'grant_closed_signed:%'");
  expect_older_keep_it_closed("closed without the signed mark");
  ASSERT_TRUE(t.open(same));
  EXPECT_EQ(t.state(), "active");
  close();
  ASSERT_TRUE(t.open(newer));
  EXPECT_EQ(t.state(), "active");
}

// A rotated file dated in the grant's own second is not older than the grant, whatever its
// fraction, and closes it; one a fraction before that second is older and changes nothing.
TEST(GrantOpen, ARotatedFileOfTheGrantsOwnSecondIsNotOlderThanIt) {
  GrantStates t;
  ASSERT_TRUE(rotate_pack_keys(t.cand.db, t.cand.dir.path, t.cand_key.secret(), {"summary"}));
  auto dated = [&](const std::string& name, const std::string& when) {
    return t.copy(name, [&](OJson&, OJson& file) { file["updatedAt"] = when; }, &t.cand_key);
  };
  auto before = t.open(dated("before.json", rfc3339(t.grant.createdAt - 1, 999999999)));
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().find("файл пакета старше гранта"), std::string::npos) << before.error();
  EXPECT_EQ(t.state(), "active");
  auto within = t.open(dated("within.json", rfc3339(t.grant.createdAt, 1000)));
  ASSERT_FALSE(within);
  EXPECT_NE(within.error().find("ключи пакета сменились после выдачи гранта"), std::string::npos) << within.error();
  EXPECT_EQ(t.state(), "revoked");
}

// A pack file that is there but does not read is named with its reason, never as a pack not
// made yet; with no file at all the approval says so.
TEST(GrantOpen, ApprovalTellsAnUnreadablePackFromAMissingOne) {
  twtest::ExchangeDb cand_db;
  const KeyPair cand = grant_open_key(31);
  ASSERT_TRUE(keystore_create(cand_db.dir.path, cand.secret(), "пароль кандидата", "c"));
  const auto pack = cand_db.dir.path / "pack.enc.json";
  auto approve = [&] {
    auto done = approve_access_request(cand_db.dir.path, cand_db.db, "пароль кандидата", "r1", {"summary"}, std::nullopt, 3600);
    EXPECT_FALSE(done);
    return done ? std::string() : done.error();
  };
  EXPECT_EQ(approve(), "приватный пакет ещё не создан");
  ASSERT_TRUE(write_file_atomic(pack, "{\"v\": ", 0600));
  EXPECT_EQ(approve().rfind(pack.string() + ": ", 0), 0u) << approve();
  std::filesystem::remove(pack);
  std::filesystem::create_directory(pack);
  EXPECT_EQ(approve().rfind(pack.string() + ": ", 0), 0u) << approve();
}
