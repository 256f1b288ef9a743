// Pack and pack file commands: guard and lock roads, argument shapes, rotation scope rules,
// the file commands' results and failures.
#include <gtest/gtest.h>

#include <future>

#include "crypto/event.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_journal.hpp"
#include "files/file_index.hpp"
#include "keystore/keystore.hpp"
#include "pack/manifest.hpp"
#include "pack_node.hpp"

using tw::Json;
using twtest::PackNode;
using twtest::pairs;
using twtest::read_all;

namespace {
// The refusal for a command that comes with the empty password of keyed() while the session is
// locked.
const char* kLocked = "приложение заблокировано: введите пароль keystore на экране разблокировки";
}

TEST(PackCommands, StatusSaveLoadAndGuard) {
  PackNode n;
  // The path is spliced into the expected JSON below as it is, which works as long as it holds no
  // character that JSON escapes, such as a quote or a backslash.
  const std::string path = (n.state->data_dir / "pack.enc.json").string();
  auto st = n.call("pack_status");
  ASSERT_TRUE(st.ok) << st.payload;
  EXPECT_EQ(st.payload, R"({"exists":false,"packId":null,"updatedAt":null,"sections":[],"path":")" + path + "\"}");

  // Each element of sections is a pair of texts.
  EXPECT_EQ(n.keyed("pack_save", {{"sections", Json::array({Json::array({"summary", "a", "b"})})}}).payload,
            "invalid args `sections` for command `pack_save`: invalid length 3, expected a tuple of size 2");
  EXPECT_EQ(n.keyed("pack_save", {{"sections", Json::array({Json::array({"summary", 5})})}}).payload,
            "invalid args `sections` for command `pack_save`: invalid type: integer `5`, expected a string");

  // The sections are sent with projects first, while pack_load below returns summary first: the
  // order of the answer does not follow the order of the argument.
  auto saved = n.keyed("pack_save", {{"sections", pairs({{"projects", "Проекты"}, {"summary", "Обо мне"}})}});
  ASSERT_TRUE(saved.ok) << saved.payload;
  Json m = saved.json();
  EXPECT_EQ(saved.payload.rfind(R"({"v":"1","id":")", 0), 0u);
  st = n.call("pack_status");
  Json s = st.json();
  EXPECT_EQ(s["exists"], true);
  EXPECT_EQ(s["packId"], m["id"]);
  EXPECT_EQ(s["sections"].size(), 2u);
  // For a pack without files the key is left out altogether, neither 0 nor null.
  EXPECT_EQ(st.payload.find(R"("filesCount")"), std::string::npos);

  auto loaded = n.keyed("pack_load");
  ASSERT_TRUE(loaded.ok) << loaded.payload;
  EXPECT_EQ(loaded.payload, R"([{"id":"summary","title":"О себе и контакты","content":"Обо мне"},)"
                            R"({"id":"projects","title":"Проекты и портфолио","content":"Проекты"}])");

  // Without the pack file, the stored manifest still names the pack.
  std::filesystem::rename(path, path + ".moved");
  EXPECT_EQ(n.call("pack_status").payload,
            R"({"exists":false,"packId":")" + m["id"].get<std::string>() + R"(","updatedAt":null,"sections":[],"path":")" +
                path + "\"}");
  // The file goes back before the session is locked, so that the refusals below come from the lock
  // and not from an absent pack.
  std::filesystem::rename(path + ".moved", path);

  n.call("lock_session");
  EXPECT_EQ(n.keyed("pack_load").payload, kLocked);
  EXPECT_EQ(n.keyed("pack_save", {{"sections", pairs({{"summary", "x"}})}}).payload, kLocked);
  // An explicit password opens the session again.
  auto explicit_pw = n.call("pack_files_report", {{"password", PackNode::kPassword}});
  ASSERT_TRUE(explicit_pw.ok) << explicit_pw.payload;
  EXPECT_EQ(explicit_pw.payload, R"({"files":0,"bytes":0,"store":null,"photo":null,"rows":[]})");
}

TEST(PackCommands, LoadReportAndExportDoNotWaitForTheDatabase) {
  PackNode n;
  n.save_pack();
  Json e = n.add_file("cv.txt", "резюме");
  // The lock stays with this thread until the test ends, so each of the three commands has to
  // finish without ever getting the database.
  auto held = n.state->db.lock();
  ASSERT_TRUE(held);
  auto run = [&](const char* name, Json args) {
    // The async policy gives each command its own thread; a deferred task would not start, and
    // wait_for would never report ready. The name and arguments are captured by value because the
    // task outlives this lambda's parameters, while the node outlives the futures.
    return std::async(std::launch::async, [&n, name, args] { return n.keyed(name, args); });
  };
  auto load = run("pack_load", Json::object());
  auto report = run("pack_files_report", Json::object());
  auto exported =
      run("pack_file_export", {{"file", e["id"]}, {"out", (n.dir.path / "out.txt").string()}});
  for (auto* f : {&load, &report, &exported}) {
    // The 20 seconds are only an upper bound. A command that needs the database would still be
    // waiting when they run out.
    ASSERT_EQ(f->wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(f->get().ok);
  }
}

TEST(PackCommands, ListShowsEveryRow) {
  PackNode n;
  EXPECT_EQ(n.call("pack_list").payload, "[]");
  // Row b is inserted last and listed first, so the list does not show insertion order. The demo
  // row appears like the other one, and its demo flag is not part of the answer.
  n.exec("INSERT INTO pack_files(id, name, size, cid, state, updated_at, demo) VALUES "
         "('a', 'old.pdf', 10, 'c1', 'uploaded', '2026-01-01T00:00:00+00:00', 0),"
         "('b', 'demo.pdf', 20, NULL, 'local', '2026-02-01T00:00:00+00:00', 1)");
  EXPECT_EQ(n.call("pack_list").payload,
            R"([{"id":"b","name":"demo.pdf","size":20,"cid":null,"state":"local","updatedAt":"2026-02-01T00:00:00+00:00"},)"
            R"({"id":"a","name":"old.pdf","size":10,"cid":"c1","state":"uploaded","updatedAt":"2026-01-01T00:00:00+00:00"}])");
}

TEST(PackCommands, RotateScopeAndRevocation) {
  PackNode n;
  n.save_pack();
  // Only g1 is both issued and active, so it alone may be revoked: g2 is still pending and g3 was
  // received from someone else.
  n.exec("INSERT INTO grants(id, peer_did, created_at, role, state) VALUES "
         "('g1', 'p', 'x', 'issued', 'active'), ('g2', 'p', 'x', 'issued', 'pending'), "
         "('g3', 'p', 'x', 'received', 'active')");
  const auto pack_file = n.state->data_dir / "pack.enc.json";

  // The default scope holds "files": a pack without files refuses and keeps its keys.
  const std::string before = read_all(pack_file);
  for (bool files : {false, true})
    EXPECT_EQ(n.keyed("pack_rotate", {{"scope", Json::array()}, {"files", files}}).payload, "в пакете нет файлов");
  // The sealed file is compared byte for byte, so a refused rotation must not have written it at
  // all.
  EXPECT_EQ(read_all(pack_file), before);

  // The unknown section is dropped without an error and the repeated one is kept twice, as the
  // answer shows. With files set to false, "files" is not added to the scope.
  auto r = n.keyed("pack_rotate", {{"scope", {"summary", "nope", "summary"}}, {"files", false}});
  ASSERT_TRUE(r.ok) << r.payload;
  Json v = r.json();
  EXPECT_EQ(v["rotatedSections"], Json({"summary", "summary"}));
  EXPECT_EQ(v["rotatedFiles"], 0);
  EXPECT_EQ(v["rotatedChunks"], 0);
  EXPECT_EQ(v["revokedGrants"], 1);
  EXPECT_EQ(r.payload.find(R"({"rotatedSections":)"), 0u);
  // A rotation changes the keys, not the identity: the manifest keeps the pack's id.
  EXPECT_EQ(v["manifest"]["id"], n.call("pack_status").json()["packId"]);

  // 300000 bytes make two chunks, a full one of 262144 and a second of 37856, which is the
  // rotatedChunks value below.
  Json e = n.add_file("cv.txt", std::string(300000, 'z'));
  r = n.keyed("pack_rotate", {{"scope", {"summary"}}, {"files", true}});
  ASSERT_TRUE(r.ok) << r.payload;
  v = r.json();
  // With files set to true, "files" is appended after the sections that were named.
  EXPECT_EQ(v["rotatedSections"], Json({"summary", "files"}));
  EXPECT_EQ(v["rotatedFiles"], 1);
  EXPECT_EQ(v["rotatedChunks"], 2);
  // The re-sealed file still opens to the same content.
  const auto out = n.dir.path / "after.txt";
  auto ex = n.keyed("pack_file_export", {{"file", e["id"]}, {"out", out.string()}});
  ASSERT_TRUE(ex.ok) << ex.payload;
  EXPECT_EQ(read_all(out), std::string(300000, 'z'));
  // The database is locked only after the last command of the test, because the lock is then held
  // to the end of the scope.
  auto db = n.state->db.lock();
  // The inner query sorts by id so that the joined text has a predictable order.
  auto st = (*db)->prepare("SELECT group_concat(id || ':' || state, ',') FROM (SELECT * FROM grants ORDER BY id)");
  ASSERT_TRUE(st && st->step().value());
  // These are the states after both rotations: the first revoked g1, and the second left the
  // pending and the received grant as they were.
  EXPECT_EQ(st->text(0), "g1:revoked,g2:pending,g3:active");
}

TEST(PackFileCommands, AddExportRemove) {
  PackNode n;
  // The file exists and the null name is allowed, so the refusal can only be about the absent
  // pack.
  auto none = n.keyed("pack_file_add", {{"path", n.file("a.pdf", "x").string()}, {"name", nullptr}});
  EXPECT_EQ(none.payload, "приватный пакет ещё не создан");
  n.save_pack();

  // Name and mime left to the core: the file's name and the type of its extension.
  auto add = n.keyed("pack_file_add", {{"path", n.file("Диплом.PDF", "pdf-bytes").string()}, {"name", nullptr},
                                       {"mime", nullptr}});
  ASSERT_TRUE(add.ok) << add.payload;
  Json e = add.json();
  EXPECT_EQ(e["name"], "Диплом.PDF");
  // The extension is written in upper case, so the type lookup has to ignore case.
  EXPECT_EQ(e["mime"], "application/pdf");
  EXPECT_EQ(e["key"].get<std::string>().size(), 44u);
  EXPECT_EQ(add.payload.find(R"({"id":")"), 0u);
  auto named = n.keyed("pack_file_add",
                       {{"path", n.file("b.bin", "12345").string()}, {"name", "cv.txt"}, {"mime", "text/plain"}});
  ASSERT_TRUE(named.ok) << named.payload;
  // A name given in the arguments wins over the name on disk: b.bin is stored as cv.txt.
  EXPECT_EQ(named.json()["name"], "cv.txt");
  EXPECT_EQ(named.json()["mime"], "text/plain");

  // Export replaces an existing file's content; an unknown id writes nothing.
  const auto out = n.file("out.bin", std::string(1000, 'o'));
  auto ex = n.keyed("pack_file_export", {{"file", e["id"]}, {"out", out.string()}});
  ASSERT_TRUE(ex.ok) << ex.payload;
  // The answer is the number of bytes written, the length of "pdf-bytes".
  EXPECT_EQ(ex.payload, "9");
  EXPECT_EQ(read_all(out), "pdf-bytes");
  const auto never = n.dir.path / "never.bin";
  EXPECT_EQ(n.keyed("pack_file_export", {{"file", "f0000000000000000"}, {"out", never.string()}}).payload,
            "файл f0000000000000000 не найден в пакете");
  // The id has to be looked up before the output is opened, or a failed export would leave an
  // empty file.
  EXPECT_FALSE(std::filesystem::exists(never));
  // Export does not create missing parent directories; the system's error comes back with the path
  // in front.
  const auto bad_out = n.dir.path / "no-such-dir" / "x";
  EXPECT_EQ(n.keyed("pack_file_export", {{"file", e["id"]}, {"out", bad_out.string()}}).payload,
            bad_out.string() + ": нет такого файла или каталога (No such file or directory, os error 2)");

  // The text differs from the one export gives for the same unknown id, so the two cannot be
  // compared against one constant.
  EXPECT_EQ(n.keyed("pack_file_remove", {{"file", "f0000000000000000"}}).payload, "файл f0000000000000000 не найден");
  auto rm = n.keyed("pack_file_remove", {{"file", e["id"]}});
  ASSERT_TRUE(rm.ok) << rm.payload;
  Json rep = rm.json();
  // Removal answers with the report of what is left: the second file with its 5 bytes "12345".
  EXPECT_EQ(rep["files"], 1);
  EXPECT_EQ(rep["bytes"], 5);
  EXPECT_EQ(rm.payload.find(R"({"files":1,"bytes":5,"store":null,"photo":null,"rows":[{"id":")"), 0u);
  EXPECT_EQ(rep["rows"][0]["state"], "local");
  EXPECT_EQ(n.call("pack_list").json().size(), 1u);
}

TEST(PackFileCommands, UploadToLocalFolderAndFetchFailures) {
  PackNode n;
  n.save_pack();
  // Neither a store nor a file exists yet, and the message is about the store: that check comes
  // first. Once the store is set, the next call gets as far as the missing files.
  EXPECT_EQ(n.keyed("files_upload").payload, "хранилище не настроено: blob-set --kind local|s3|http …");
  const auto store = n.dir.path / "store";
  ASSERT_TRUE(n.keyed("blob_set", {{"kind", "local"}, {"dir", store.string()}}).ok);
  EXPECT_EQ(n.keyed("files_upload").payload, "в пакете нет файлов: добавьте file-add");

  ASSERT_TRUE(n.call("files_rate_set", {{"kbps", 0}}).ok);  // no rate limit: the test stays fast
  // One byte more than two full chunks gives three chunks. Together with the single chunk of b.txt
  // that makes the 4 chunks in the answer and the 4 files in the store folder.
  n.add_file("a.txt", std::string(262144 * 2 + 1, 'a'));
  n.add_file("b.txt", "b");
  auto up = n.keyed("files_upload");
  ASSERT_TRUE(up.ok) << up.payload;
  // The byte count is copied from the answer itself, so this comparison fixes its place and form
  // while the other values are fixed in full.
  EXPECT_EQ(up.payload, R"({"files":2,"chunks":4,"uploaded":4,"skipped":0,"bytes":)" +
                            std::to_string(up.json()["bytes"].get<uint64_t>()) + R"(,"store":"локальная папка )" +
                            store.string() + R"(","workers":4})");
  for (const auto& row : n.call("pack_list").json()) EXPECT_EQ(row["state"], "uploaded");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store), {}), 4);
  // The index now records the store.
  EXPECT_EQ(n.keyed("pack_files_report").json()["store"], Json({{"dir", store.string()}, {"kind", "local"}}));

  EXPECT_EQ(n.keyed("files_fetch", {{"grant", "nope"}, {"out", n.dir.path.string()}, {"packFile", nullptr}}).payload,
            "грант не найден в журнале — сначала grants-fetch");
  // A missing required key is refused as an argument error, before the journal is searched for a
  // grant.
  EXPECT_EQ(n.keyed("files_fetch", {{"out", "x"}}).payload,
            "invalid args `grant` for command `files_fetch`: command files_fetch missing required key grant");
}

TEST(PackFileCommands, FetchGrantedFilesFromTheCandidatesStore) {
  PackNode cand, emp;
  cand.save_pack();
  // Both nodes have the limit lifted, since the candidate sends the chunks and the employer
  // fetches them.
  ASSERT_TRUE(cand.call("files_rate_set", {{"kbps", 0}}).ok);
  ASSERT_TRUE(emp.call("files_rate_set", {{"kbps", 0}}).ok);
  ASSERT_TRUE(cand.keyed("blob_set", {{"kind", "local"}, {"dir", (cand.dir.path / "store").string()}}).ok);
  const std::string body(300000, 'q');
  Json e = cand.add_file("cv.txt", body);
  ASSERT_TRUE(cand.keyed("files_upload").ok);
  // The chunk cache is gone: everything comes from the store.
  std::filesystem::remove_all(cand.state->data_dir / "pack-files");

  // The grant is built after the upload because it carries the store the chunks are in. Built
  // before any upload it would have none, as in the grant_open test below.
  const tw::BuiltGrant g = cand.grant_to(emp, {"summary", "files"});
  const auto out = emp.dir.path / "got";
  auto r = emp.keyed("files_fetch", {{"grant", g.payload.id}, {"out", out.string()},
                                     {"packFile", (cand.state->data_dir / "pack.enc.json").string()}});
  ASSERT_TRUE(r.ok) << r.payload;
  // The range is counted in chunks with both ends included: 0 to 1 covers the two chunks of 262144
  // and 37856 bytes.
  EXPECT_EQ(r.payload, R"([{"id":")" + e["id"].get<std::string>() + R"(","name":"cv.txt","path":")" +
                           (out / "cv.txt").string() + R"(","bytes":300000,"chunks":2,"partial":false,"rangeStart":0,"rangeEnd":1}])");
  EXPECT_EQ(read_all(out / "cv.txt"), body);
}

// grant_open gives the page what it shows of granted files (names, sizes, types, chunk ranges and
// whether any store holds them), for the files section and for single files alike; the keys,
// the chunk ids and the candidate's paths stay in the node.
TEST(PackFileCommands, GrantOpenGivesThePageTheFilesWithoutTheirKeys) {
  PackNode cand, emp;
  cand.save_pack();
  Json e = cand.add_file("cv.txt", std::string(300000, 'q'));
  auto ck = tw::keystore_open(cand.state->data_dir, PackNode::kPassword);
  auto ek = tw::keystore_open(emp.state->data_dir, PackNode::kPassword);
  ASSERT_TRUE(ck && ek);
  auto m = tw::pack_manifest_from_file(cand.state->data_dir);
  ASSERT_TRUE(m);
  // The index is read directly with the candidate's key to learn the real file key and chunk ids,
  // which the answers below are searched for.
  auto index = tw::load_file_index(cand.state->data_dir, ck->secret());
  ASSERT_TRUE(index && index->files.size() == 1);
  const tw::FileEntry& entry = index->files[0];
  const std::string id = e["id"];
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> files;
    const char* shown;
  } cases[] = {
      {"the files section", std::nullopt,
       R"({"files":[{"name":"cv.txt","size":300000,"mime":"text/plain","partial":false,"chunkStart":0,"chunkCount":2}],"store":null,"note":null})"},
      {"single files", std::vector<std::string>{id + ":1"},
       R"({"files":[{"name":"cv.txt","size":300000,"mime":"text/plain","partial":true,"chunkStart":1,"chunkCount":1}],"store":null,"note":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tw::BuiltGrant g = cand.grant_to(emp, {"summary", "files"}, c.files);
    // Nothing was uploaded in this test, so the grant reports that no store holds the files, and
    // the page gets a null store.
    EXPECT_TRUE(g.files_nowhere);
    auto r = emp.keyed("grant_open", {{"grantId", g.payload.id},
                                      {"packPath", (cand.state->data_dir / "pack.enc.json").string()}});
    ASSERT_TRUE(r.ok) << r.payload;
    // Stays null unless the answer has a section with the id "files", which the assertion after
    // the loop relies on.
    Json files;
    for (const auto& s : r.json())
      if (s["id"] == "files") files = s;
    ASSERT_FALSE(files.is_null()) << r.payload;
    EXPECT_EQ(files["content"], c.shown);
    // The whole answer is searched, not just the files section. Both chunk ids are looked for in
    // each case, including the chunk that the single-file grant leaves out.
    for (const std::string& secret : {entry.key, entry.chunks[0], entry.chunks[1], cand.state->data_dir.string()})
      EXPECT_EQ(r.payload.find(secret), std::string::npos) << secret;
  }
}
