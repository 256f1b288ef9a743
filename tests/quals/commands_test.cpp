// The qualification commands through twctl's handler table: issuing, the status list,
// trusted issuers and the listing.
#include <gtest/gtest.h>

#include "cards/index.hpp"
#include "cards/qualifications.hpp"
#include "crypto/event.hpp"
#include "quals/registry.hpp"
#include "quals/trust.hpp"
#include "quals_fixture.hpp"
#include "sdjwt/jwt.hpp"
#include "sdjwt/status_bits.hpp"
#include "util/fs.hpp"

using namespace tw;
using namespace twtest;

namespace {

// Runs the qualification commands on a throwaway node and pins their JSON replies, error texts and
// files on disk. Issuing signs an event and, with --sd, also takes an index from qual-status.json;
// the status command later finds that index by slot and flips its bit, so the slot string in the
// reply links the two. Trust entries live in the database and mark rows of the listing. Steps
// within a test build on one another: later indexes, counts and errors depend on the state left by
// earlier calls.
const std::string kTypes = "тип квалификации: education|certificate|license|skill|award";

// Entries in extra overwrite the defaults key by key, so a case can replace the password or
// subject as well as add options. Without extra the set is the smallest one used here that issues
// successfully.
cli::OptionMap issue_opts(cli::OptionMap extra = {}) {
  cli::OptionMap o{{"password", kPassword}, {"subject", pub(2)}, {"title", "Сварщик НАКС: уровень 2"}};
  for (auto& [k, v] : extra) o[k] = v;
  return o;
}

// The event carries its content as a string, because that text is what gets signed; it has to be
// parsed a second time before fields can be compared.
Json content_of(const Json& out) { return *parse_json(out["event"]["content"].get<std::string>()); }

}  // namespace

TEST(QualsIssue, SignedEventAndOptions) {
  QualsNode a;
  auto out = a.run("quals-issue", issue_opts());
  ASSERT_TRUE(out) << out.error();
  const Json& ev = (*out)["event"];
  EXPECT_TRUE(verify_event(*event_from_value(ev)));
  EXPECT_EQ(ev["kind"], 30081);
  // A slot is subject, type and slug joined by colons. The title "Сварщик НАКС: уровень 2" is
  // lowercased, Cyrillic included, and the colon plus space collapse into a single hyphen. No type
  // was given, so certificate is the default.
  const std::string slot = pub(2) + ":certificate:сварщик-накс-уровень-2";
  EXPECT_EQ(ev["tags"], Json::parse(R"([["d",")" + slot + R"("],["p",")" + pub(2) +
                                    R"("],["t","certificate"],["client","tarnwick-node/0.19.2"]])"));
  // The time comes from the event itself, since the command reads the clock; the comparison below
  // then also proves that issued_at equals created_at.
  const std::string at = std::to_string(ev["created_at"].get<int64_t>());
  // Compared as text and not as parsed JSON, so key order, the absence of spaces and the unescaped
  // Cyrillic are all part of the expectation.
  EXPECT_EQ(ev["content"], R"({"issued_at":)" + at + R"(,"issuer":{"domain":"","name":""},"status":"active","subject":")" +
                               pub(2) + R"(","tags":[],"title":"Сварщик НАКС: уровень 2","type":"certificate","v":"1","valid_until":0})");
  EXPECT_EQ((*out)["note"], "событие подписано; добавьте --publish, чтобы отправить в релеи");
  EXPECT_EQ((*out)["qualification"]["slot"], slot);
  EXPECT_EQ((*out)["sdJwt"], Json::parse(R"({"claims":[],"didJsonHint":null,"didWeb":null,"file":null,"statusIdx":null,"token":null})"));
  // Without --sd no status index is taken, so the registry file must not even be created.
  EXPECT_FALSE(fs::exists(a.dir.path / "qual-status.json"));

  // Type, status, tags, days and a claim that is not read without --sd.
  auto o2 = a.run("quals-issue", issue_opts({{"type", " Skill "}, {"status", "Paused"}, {"tags", " a, ,b "},
                                             {"valid-days", "30"}, {"claim", "no-equals"}, {"vc-out", "x.sdjwt"},
                                             {"slug", "!!!"}}));
  ASSERT_TRUE(o2) << o2.error();
  Json c = content_of(*o2);
  // " Skill " and "Paused" show that type and status are lowercased, and that type is trimmed
  // before it is matched.
  EXPECT_EQ(c["type"], "skill");
  EXPECT_EQ(c["status"], "paused");
  // Splitting " a, ,b " on commas gives three pieces; the blank middle one is dropped and the
  // others are trimmed.
  EXPECT_EQ(c["tags"], Json::parse(R"(["a","b"])"));
  // The expiration tag comes fifth, after d, p, t and client, and holds the same moment as
  // valid_until, but as a decimal string.
  EXPECT_EQ((*o2)["event"]["tags"][4], Json::parse(R"(["expiration",")" + std::to_string(c["valid_until"].get<int64_t>()) + R"("])"));
  // The slug "!!!" has no usable characters left after cleaning, so the slot falls back to "qual"
  // and does not end in an empty part.
  EXPECT_EQ((*o2)["qualification"]["slot"], pub(2) + ":skill:qual");
  // The reply echoes the requested path even though no token was made; the next check shows that
  // nothing was written there.
  EXPECT_EQ((*o2)["sdJwt"]["file"], "x.sdjwt");
  EXPECT_FALSE(fs::exists("x.sdjwt"));
  // Zero, negative, non-numeric and space-led values mean "no expiry" and are not errors:
  // valid_until stays 0 and the fifth tag is absent. Note that " 5" is not trimmed, unlike the
  // type.
  for (const char* days : {"0", "-3", "x", " 5"}) {
    auto o = a.run("quals-issue", issue_opts({{"valid-days", days}}));
    EXPECT_EQ(content_of(*o)["valid_until"], 0) << days;
    EXPECT_EQ((*o)["event"]["tags"].size(), 4u) << days;
  }

  EXPECT_EQ(a.run("quals-issue", issue_opts({{"type", "diploma"}})).error(), kTypes);
  EXPECT_EQ(a.run("quals-issue", {{"password", kPassword}, {"subject", pub(2)}}).error(), "нужна опция --title");
  EXPECT_EQ(a.run("quals-issue", issue_opts({{"subject", "bob"}})).error(),
            "собеседник должен быть npub1… или hex (64 символа)");
  // With --sd the claims are parsed: pieces are split on semicolons, and " lang" fails for want of
  // an equals sign. The message quotes the trimmed piece, not the whole option.
  EXPECT_EQ(a.run("quals-issue", issue_opts({{"sd", "true"}, {"claim", "level=B2; lang"}})).error(),
            "--claim «lang»: нужен вид key=value");
}

TEST(QualsIssue, CredentialAndRegistry) {
  QualsNode a;
  // A wrong password takes no index.
  auto bad = a.run("quals-issue", issue_opts({{"sd", "true"}, {"password", "wrong-password"}}));
  ASSERT_FALSE(bad);
  // An index taken before the key was opened would leave this file behind and use up a number for
  // a credential that was never signed.
  EXPECT_FALSE(fs::exists(a.dir.path / "qual-status.json"));

  const auto file = a.dir.path / "cred.sdjwt";
  // The claim string holds a blank piece, which is skipped, and spaces around the equals sign,
  // which do not end up in the claim name. The did-web value has outer spaces and a port to
  // exercise trimming and escaping.
  auto out = a.run("quals-issue", issue_opts({{"sd", "true"}, {"vc-out", file.string()}, {"issuer-name", "НАКС"},
                                              {"tags", "a,b"}, {"claim", "level=B2; ;lang = ru"},
                                              {"did-web", " example.org:8443 "}}));
  ASSERT_TRUE(out) << out.error();
  const Json& sd = (*out)["sdJwt"];
  EXPECT_EQ(sd["claims"], Json::parse(R"(["type","title","issuerName","tags","level","lang"])"));
  EXPECT_EQ(sd["statusIdx"], 0);
  EXPECT_EQ(sd["didWeb"], "example.org:8443");
  // Colons separate the parts of a did:web identifier, so the one before the port has to be
  // written as %3A.
  EXPECT_EQ(sd["didJsonHint"]["did"], "did:web:example.org%3A8443");
  // The file holds exactly the token, with no trailing newline.
  EXPECT_EQ(*read_file(file), sd["token"].get<std::string>());
  // The mode is 0600, since whoever can read the file holds the full credential.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto payload = sdjwt::sd_jwt_payload(sd["token"].get<std::string>());
  EXPECT_EQ((*payload)["iss"], "did:web:example.org%3A8443");
  // The credential names its status list by event kind, issuer key and d tag, which must match the
  // event that quals-status-set signs; otherwise a verifier could not find the list.
  EXPECT_EQ((*payload)["status"]["status_list"]["uri"], "nostr:30082:" + pub(1) + ":qual-status");

  // Subject, type and title are unchanged, so this is the same slot, yet it gets a new index: 1
  // after 0.
  auto again = a.run("quals-issue", issue_opts({{"sd", "true"}}));
  EXPECT_EQ((*again)["sdJwt"]["statusIdx"], 1);
  EXPECT_TRUE((*again)["sdJwt"]["file"].is_null());
  auto reg = status_registry_load(a.dir.path);
  EXPECT_EQ(reg->next, 2u);
  // Reissuing replaces the slot's entry and does not add one. The slot now leads to index 1, while
  // next is 2 because index 0 stays used and is not handed out again.
  EXPECT_EQ(reg->slots.size(), 1u);
  EXPECT_EQ(reg->slots.begin()->second, 1u);

  auto missing = a.run("quals-issue", issue_opts({{"sd", "true"}, {"vc-out", (a.dir.path / "no/x").string()}}));
  // rfind with position 0 is a prefix test: the error starts with the path that could not be
  // written, as its parent directory does not exist.
  EXPECT_EQ(missing.error().rfind((a.dir.path / "no/x").string() + ": ", 0), 0u) << missing.error();
}

TEST(QualsStatusSet, SignsTheListAndKeepsTheRegistrySafe) {
  QualsNode a;
  auto fresh = a.run("quals-status-set", {{"password", kPassword}});
  ASSERT_TRUE(fresh) << fresh.error();
  // The length counts bits, not bytes: 131072 bits are 16384 bytes before compression.
  EXPECT_EQ((*fresh)["length"], 131072);
  EXPECT_EQ((*fresh)["revokedBits"], 0);
  EXPECT_EQ((*fresh)["changes"], Json::array());
  // Signing a list does not reserve an index; only issuing with --sd moves next.
  EXPECT_EQ(status_registry_load(a.dir.path)->next, 0u);
  EXPECT_EQ((*fresh)["event"]["tags"], Json::parse(R"([["d","qual-status"],["t","tarnwick"],["client","tarnwick-node/0.19.2"]])"));
  Json c = *parse_json((*fresh)["event"]["content"].get<std::string>());
  EXPECT_EQ(c["note"], "tarnwick status list (IETF Token Status List: deflate + base64url)");
  EXPECT_EQ(c["v"], "1");

  auto issued = a.run("quals-issue", issue_opts({{"sd", "true"}}));
  const std::string slot = (*issued)["qualification"]["slot"];
  const std::string before = *read_file(a.dir.path / "qual-status.json");
  // The key is opened before anything changes.
  auto wrong = a.run("quals-status-set", {{"password", "wrong-password"}, {"revoke", slot}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(*read_file(a.dir.path / "qual-status.json"), before);

  // The blank restore value counts as not given: changes lists just the revocation, and no slot
  // named by spaces is looked up.
  auto revoked = a.run("quals-status-set", {{"password", kPassword}, {"revoke", slot}, {"restore", "  "}});
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ((*revoked)["revokedBits"], 1);
  EXPECT_EQ((*revoked)["changes"], Json::parse(R"([{"idx":0,"revoked":true,"slot":")" + slot + R"("}])"));
  // The signed event reads back through the directory's own status-list reader.
  auto ev = event_from_value((*revoked)["event"]);
  auto row = status_list_from_event(*ev);
  ASSERT_TRUE(row) << row.error();
  // Index 0 is the lowest bit of the first byte, hence 0x01 and not 0x80.
  EXPECT_EQ((*decode_status_bits(row->bits, 8))[0], 0x01);

  EXPECT_EQ((*a.run("quals-status-set", {{"password", kPassword}, {"clear", "true"}}))["revokedBits"], 0);
  // Unlike a blank value, a slot with a trailing space is looked up exactly as typed, so it does
  // not match the registered one.
  EXPECT_EQ(a.run("quals-status-set", {{"password", kPassword}, {"revoke", slot + " "}}).error(),
            "слот «" + slot + " » не найден в локальном реестре статусов — выпускайте SD-JWT с --sd на этом узле");
  // A damaged registry must stop the command and stay as it is. Starting again from an empty one
  // would hand out indexes that issued credentials already use.
  ASSERT_TRUE(write_file_atomic(a.dir.path / "qual-status.json", "{"));
  auto broken = a.run("quals-status-set", {{"password", kPassword}});
  EXPECT_NE(broken.error().find("файл не изменён"), std::string::npos) << broken.error();
  EXPECT_EQ(*read_file(a.dir.path / "qual-status.json"), "{");
  // The registry is still damaged here, so this also shows that the missing option is reported
  // ahead of the file.
  EXPECT_EQ(a.run("quals-status-set").error(), "нужна опция --password");
}

TEST(QualsTrust, AddRemoveListAndTheListing) {
  QualsNode n;
  std::string upper = pub(7);
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  auto first = n.run("quals-trust-add", {{"pubkey", upper}, {"name", " НАКС "}});
  // The key comes back in lowercase, while the name is echoed with its spaces; the listing below
  // shows it trimmed.
  EXPECT_EQ(*first, Json::parse(R"({"added":true,"name":" НАКС ","ok":true,"pubkey":")" + pub(7) + R"("})"));
  const std::string npub = *npub_encode(pub(7));
  // The npub form names the same key, so nothing is added. The reply repeats the new name, but the
  // stored one stays "НАКС".
  auto second = n.run("quals-trust-add", {{"pubkey", npub}, {"name", "Другое"}});
  EXPECT_EQ((*second)["added"], false);
  EXPECT_EQ((*second)["name"], "Другое");
  ASSERT_TRUE(n.run("quals-trust-add", {{"pubkey", pub(8)}}));
  auto list = n.run("quals-trust-list");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], Json::parse(R"({"name":"НАКС","npub":")" + npub + R"(","pubkey":")" + pub(7) + R"("})"));
  EXPECT_EQ((*list)[1]["pubkey"], pub(8));
  // Removing an issuer that is not listed succeeds; the removed flag alone tells the two outcomes
  // apart.
  EXPECT_EQ(*n.run("quals-trust-remove", {{"pubkey", pub(9)}}),
            Json::parse(R"({"ok":true,"pubkey":")" + pub(9) + R"(","removed":false})"));
  EXPECT_EQ((*n.run("quals-trust-remove", {{"pubkey", pub(8)}}))["removed"], true);
  EXPECT_EQ(n.run("quals-trust-add").error(), "нужна опция --pubkey");
  // Called directly, the function checks the key itself and does not rely on the command having
  // normalised it.
  EXPECT_EQ(trusted_issuer_add(n.db, "xyz", "").error(), "pubkey издателя должен быть hex (64 символа)");

  const int64_t now = 5000;
  // The content has no subject, so the p tag is what ties the row to pub(2). A failed ASSERT_TRUE
  // in here leaves the lambda, not the test.
  auto store = [&](uint8_t issuer, const std::string& title, int64_t issued, int64_t valid_until) {
    std::string content = R"({"type":"skill","title":")" + title + R"(","issued_at":)" + std::to_string(issued) +
                          R"(,"valid_until":)" + std::to_string(valid_until) + "}";
    ASSERT_TRUE(store_qualification(n.db, signed_event(issuer, 30081, {{"p", pub(2)}}, content, 10), "wss://r"));
  };
  // Expiry is inclusive: valid_until equal to now already counts as expired, whereas 0 in the next
  // row means no limit. The row issued at 100 is stored first but must be listed after the one
  // issued at 200.
  store(7, "Старая", 100, now);
  store(9, "Новая", 200, 0);
  auto rows = quals_list(n.db, "", now);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].title, "Новая");
  EXPECT_FALSE((*rows)[0].expired);
  EXPECT_FALSE((*rows)[0].trusted);
  EXPECT_TRUE((*rows)[1].expired);  // valid_until equal to now
  EXPECT_TRUE((*rows)[1].trusted);
  EXPECT_EQ(quals_list(n.db, pub(3), now)->size(), 0u);
  // A subject of spaces means no filter, so both rows return, unlike pub(3) above, which matches
  // none.
  EXPECT_EQ(n.run("quals-list", {{"subject", "   "}})->size(), 2u);
  EXPECT_EQ((*n.run("quals-list", {{"subject", pub(2)}}))[0]["relay"], "wss://r");
  EXPECT_EQ(n.run("quals-list", {{"subject", "npub1x"}}).error().rfind("npub: ", 0), 0u);
}
