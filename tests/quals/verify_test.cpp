// Issuer, holder and verifier in one process: the verifier's checks around the presentation
// (did:web, revocation, the public fact and the --require-* options).
#include <gtest/gtest.h>

#include "cards/index.hpp"
#include "cards/qualifications.hpp"
#include "crypto/event.hpp"
#include "quals/verify.hpp"
#include "quals_fixture.hpp"
#include "sdjwt/did_web.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"
#include "files/pack_files.hpp"
#include "pack/ops.hpp"

using namespace tw;
using namespace twtest;

namespace {

struct Flow {
  QualsNode issuer{1};
  QualsNode holder{2};
  Db verifier = memory_db();
  std::string slot;
  std::string credential;
  // Added to created_at in status(), so the first list is dated one second after its signing time
  // and the second two. Lists signed within the same second then still have a clear order.
  uint64_t lists = 0;

  // The subject is the public key of node 2, which is what lets the holder present this
  // credential. Checks here and in present() use EXPECT, since gtest's ASSERT macros need a
  // function returning void.
  explicit Flow(cli::OptionMap extra = {}) {
    cli::OptionMap o{{"password", kPassword}, {"subject", pub(2)}, {"title", "Сварщик"}, {"sd", "true"},
                     {"valid-days", "30"}};
    // Applied after the defaults, so a caller can replace one of them or add an option such as
    // did-web.
    for (auto& [k, v] : extra) o[k] = v;
    auto out = issuer.run("quals-issue", o);
    EXPECT_TRUE(out) << out.error();
    slot = (*out)["qualification"]["slot"];
    credential = (*out)["sdJwt"]["token"];
    // Gives the verifier the public fact but no status list, which is the starting point for the
    // tests.
    EXPECT_TRUE(store_qualification(verifier, *event_from_value((*out)["event"]), "wss://r"));
  }
  // The issuer signs its list; the verifier indexes it as the sync does.
  void status(cli::OptionMap change) {
    change["password"] = kPassword;
    auto out = issuer.run("quals-status-set", change);
    ASSERT_TRUE(out) << out.error();
    // Later lists carry later times, as they would a second apart.
    Event ev = *event_from_value((*out)["event"]);
    // A Nostr event's id and signature cover created_at, so a later time needs a new signature
    // with the issuer's key.
    ev = sign_event(twtest::key(1), ev.kind, ev.tags, ev.content, ev.created_at + ++lists);
    auto row = status_list_from_event(ev);
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(store_status_list(verifier, *row));
  }
  // Presents for the audience and nonce that bound() expects, so a change to either value must be
  // made in both places.
  std::string present(cli::OptionMap extra = {}) {
    const auto path = holder.dir.path / "cred.sdjwt";
    EXPECT_TRUE(write_file_atomic(path, credential));
    cli::OptionMap o{{"password", kPassword}, {"file", path.string()}, {"aud", "emp"}, {"nonce", "n1"}};
    for (auto& [k, v] : extra) o[k] = v;
    auto out = holder.run("vc-present", o);
    EXPECT_TRUE(out) << out.error();
    // The failed EXPECT has already marked the test, so the empty string just avoids reading a
    // missing value.
    return out ? (*out)["presentation"].get<std::string>() : "";
  }
};

// Ties the check to the parties of Flow: key 2 as holder and key 1 as issuer. The require options
// stay at their defaults, and tests turn them on one by one.
VcVerifyRequest bound() {
  VcVerifyRequest r;
  r.aud = "emp";
  r.nonce = "n1";
  r.holder = pub(2);
  r.issuer = pub(1);
  return r;
}

}  // namespace

TEST(VcVerify, RevocationAndPublicFact) {
  Flow f;
  const std::string p = f.present();
  VcVerifyRequest req = bound();
  req.require_fact = true;
  // The added newlines check that whitespace around a pasted presentation does not matter.
  auto ok = vc_verify(f.verifier, "\n" + p + "\n", req, unix_now());
  ASSERT_TRUE(ok) << ok.error();
  // A missing list is reported here but is no error, because require_status is still off. With it
  // on, the same state is refused below.
  EXPECT_EQ((*ok)["status"]["listFound"], false);
  EXPECT_EQ((*ok)["status"]["idx"], 0);
  EXPECT_EQ((*ok)["publicFact"]["title"], "Сварщик");
  EXPECT_TRUE((*ok)["warning"].is_null());
  EXPECT_TRUE((*ok)["didWeb"].is_null());
  EXPECT_EQ((*ok)["claims"]["type"], "certificate");

  // The same request is reused, so require_fact stays on through the following checks as well.
  req.require_status = true;
  EXPECT_EQ(vc_verify(f.verifier, p, req, unix_now()).error(),
            "status-лист издателя не найден в индексе — синхронизируйте релеи; без него отзыв не проверить");
  // The slot names the credential in the issuer's list. The error names index 0, the same idx the
  // first result reported.
  f.status({{"revoke", f.slot}});
  EXPECT_EQ(vc_verify(f.verifier, p, req, unix_now()).error(), "квалификация отозвана издателем (status-лист, индекс 0)");
  // Signs a second list, dated later by the counter, and the verifier must go by it instead of the
  // revoking one.
  f.status({{"restore", f.slot}});
  auto back = vc_verify(f.verifier, p, req, unix_now());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["status"]["listFound"], true);

  // Only the title claim must match the fact; without it any fact of the issuer counts.
  const std::string other = f.present({{"claims", "type"}});
  EXPECT_FALSE((*vc_verify(f.verifier, other, req, unix_now()))["publicFact"].is_null());
  // Stands for a verifier that has synced nothing. The presentation still verifies, and the
  // missing fact becomes a warning unless require_fact is set.
  Db empty = memory_db();
  auto no_fact = vc_verify(empty, p, bound(), unix_now());
  EXPECT_TRUE((*no_fact)["publicFact"].is_null());
  EXPECT_EQ((*no_fact)["warning"], kNoPublicFactWarning);
  // Switched off because the empty index has no status list either, and the error wanted here is
  // the one about the fact.
  req.require_status = false;
  EXPECT_EQ(vc_verify(empty, p, req, unix_now()).error(),
            "публичный факт (kind 30081) не найден в индексе — синхронизируйте релеи или проверьте отзыв");
  // The request still requires a fact that this index lacks, so this also shows that a malformed
  // token is reported first.
  EXPECT_EQ(vc_verify(empty, "no dots", req, unix_now()).error(), "JWT: нет payload");
  // The credential is valid for 30 days, so a clock 40 days ahead is past its end.
  EXPECT_EQ(vc_verify(empty, p, bound(), unix_now() + 40 * 86400).error(), "срок квалификации истёк");
}

// Passes a resolver as the last argument of vc_verify, so the test decides what the domain answers
// and needs no network.
TEST(VcVerify, DidWebIssuer) {
  Flow f(cli::OptionMap{{"did-web", "issuer.example"}});
  const std::string p = f.present();
  auto doc = did_web_document(std::string("issuer.example"), twtest::key(1));
  DidWebTarget target{"issuer.example", false, "https://issuer.example/.well-known/did.json"};
  // The same document without alsoKnownAs, the entry by which the domain confirms the Nostr key.
  // The signing key is still there, so only the link is lost.
  Json unlinked = doc->document;
  unlinked.erase("alsoKnownAs");
  auto serve = [&](Json d) {
    // Captures the document and target by value because the returned lambda outlives the
    // parameter. The body goes through did_web_from_body, so parsing is tested too.
    return [d, target](std::string_view did) { return did_web_from_body(did, target, dump_compact(d)); };
  };
  VcVerifyRequest req = bound();
  // The domain is written in capitals to show that case does not matter, and the result below
  // carries it in lower case.
  req.issuer = "did:web:ISSUER.EXAMPLE";
  auto ok = vc_verify(f.verifier, p, req, unix_now(), serve(doc->document));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["didWeb"], Json::parse(R"({"did":"did:web:issuer.example","domain":"issuer.example","linked":true,"nostr":[")" +
                                         pub(1) + R"("],"resolved":true})"));
  req.require_did_web = true;
  EXPECT_EQ(vc_verify(f.verifier, p, req, unix_now(), serve(unlinked)).error(),
            "did:web did:web:issuer.example: домен не подтверждает ключ Nostr " + pub(1) + " (нет alsoKnownAs)");
  // A working resolver is still passed, yet the check reports that no resolution was done. This
  // credential cannot be verified without the domain's keys.
  req.offline = true;
  EXPECT_EQ(vc_verify(f.verifier, p, req, unix_now(), serve(doc->document)).error(),
            "издатель did:web:issuer.example: нужны ключи did:web (резолв не выполнен)");
  req.offline = false;
  // The return type is spelled out so that err() converts to the Result the resolver must return.
  // Its text comes back wrapped in a prefix and a hint about --offline.
  auto fail = [](std::string_view) -> Result<DidWebResolution> { return err("did:web x: timeout"); };
  EXPECT_EQ(vc_verify(f.verifier, p, req, unix_now(), fail).error(), "did:web: did:web x: timeout (или используйте --offline)");
  // A document naming another key fails the signature.
  auto stranger = did_web_document(std::string("issuer.example"), twtest::key(9));
  EXPECT_EQ(vc_verify(f.verifier, p, req, unix_now(), serve(stranger->document)).error(),
            "подпись: signature failed verification");
}

TEST(VcPresent, Options) {
  Flow f;
  const auto path = f.holder.dir.path / "cred.sdjwt";
  // The space and newline around the token must be trimmed when the file is read.
  ASSERT_TRUE(write_file_atomic(path, " " + f.credential + "\n"));
  // A blank id counts as not given, so the file is used. The claims list is split at commas,
  // trimmed, and its empty item dropped, giving title and type.
  auto out = f.holder.run("vc-present", {{"password", kPassword}, {"file", path.string()}, {"id", " "},
                                         {"claims", " title, ,type "}, {"out", (f.holder.dir.path / "p.txt").string()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["claims"], Json::parse(R"(["title","type"])"));
  EXPECT_TRUE((*out)["aud"].is_null());
  // The file holds exactly the returned presentation, with no newline added.
  EXPECT_EQ(*read_file(f.holder.dir.path / "p.txt"), (*out)["presentation"].get<std::string>());
  EXPECT_EQ(f.holder.run("vc-present", {{"password", kPassword}}).error(),
            "укажите --id (файл пакета) или --file (файл на диске)");
  // rfind with position 0 returns 0 only when the text starts with this prefix, so the rest of the
  // message is left open.
  EXPECT_EQ(f.holder.run("vc-present", {{"password", kPassword}, {"file", "/nonexistent/c"}}).error().rfind(
                "/nonexistent/c: нет такого файла или каталога", 0),
            0u);
  // The issuer can read the file, but the token is bound to key 2 and its own key is 1.
  EXPECT_EQ(f.issuer.run("vc-present", {{"password", kPassword}, {"file", path.string()}}).error(),
            "токен выпущен на другого держателя");
  // The folder "no" does not exist, and the command must fail instead of reporting success with
  // nothing written.
  auto missing_dir = f.holder.run("vc-present", {{"password", kPassword}, {"file", path.string()},
                                                 {"out", (f.holder.dir.path / "no/p.txt").string()}});
  EXPECT_FALSE(missing_dir);
  EXPECT_EQ(f.holder.run("vc-verify").error(), "нужна опция --path");
}

TEST(VcList, CredentialFilesOfThePack) {
  Flow f;
  QualsNode& h = f.holder;
  const KeyPair holder_key = twtest::key(2);
  const Secret32& id = holder_key.secret();
  auto saved = save_pack(h.db, h.dir.path, id, {{"summary", "О себе"}});
  ASSERT_TRUE(saved) << saved.error();
  // Writes the body to a source file with a "src-" prefix and adds it to the pack under the plain
  // name, returning the id that the checks compare.
  auto add = [&](const std::string& name, const std::string& body, std::optional<std::string> mime = std::nullopt) {
    const auto path = h.dir.path / ("src-" + name);
    EXPECT_TRUE(write_file_atomic(path, body));
    auto e = add_pack_file(h.db, h.dir.path, id, path, name, mime, FileLimits{}, "file");
    EXPECT_TRUE(e) << e.error();
    return e->id;
  };
  const std::string cred = add("diploma.sdjwt", f.credential + "\n");
  add("notes.txt", "plain");
  // Holds the same valid credential, yet is not among the three entries expected below, unlike the
  // files with lower-case endings.
  add("UPPER.SD-JWT", f.credential);
  // Neither the name nor the content fits a credential, so it can be listed only by its MIME type.
  const std::string typed = add("token.bin", "not a token", "application/vc+sd-jwt");
  // The explicit length keeps exactly two bytes, which are not valid UTF-8. The name alone gets
  // the file listed.
  const std::string binary = add("raw.sd-jwt", std::string("\xff\xfe", 2));

  auto list = h.run("vc-list", {{"password", kPassword}});
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["id"], cred);
  // This is a number of claims, not the claims themselves.
  EXPECT_EQ((*list)[0]["claims"], 2);
  EXPECT_EQ((*list)[0]["subject"], pub(2));
  EXPECT_FALSE((*list)[0]["validUntil"].is_null());
  // Comparing the whole object shows that a file that does not parse is listed with id, name and
  // size alone. The size is the 11 characters of "not a token".
  EXPECT_EQ((*list)[1], Json::parse(R"({"id":")" + typed + R"(","name":"token.bin","size":11})"));
  EXPECT_EQ((*list)[2]["id"], binary);
  EXPECT_FALSE((*list)[2].contains("issuer"));

  // With both options given, id wins and the file path is not opened.
  auto p = h.run("vc-present", {{"password", kPassword}, {"id", cred}, {"file", "/ignored"}, {"aud", "emp"}});
  ASSERT_TRUE(p) << p.error();
  // The default request names no audience, nonce or parties, so a presentation made for "emp"
  // passes.
  EXPECT_TRUE(vc_verify(f.verifier, (*p)["presentation"].get<std::string>(), {}, unix_now()));
  // Being listed does not make a file presentable, because here its content has to be read as a
  // token.
  EXPECT_EQ(h.run("vc-present", {{"password", kPassword}, {"id", binary}}).error(), "файл " + binary + ": invalid utf-8 sequence");
  EXPECT_EQ(h.run("vc-present", {{"password", kPassword}, {"id", "f0000000000000000"}}).error(),
            "файл f0000000000000000 не найден в пакете");
}
