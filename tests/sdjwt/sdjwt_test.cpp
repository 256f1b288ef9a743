// SD-JWT credentials: issuing, splitting, payload decoding, presentations and every
// verification failure in the order the verifier checks.
#include <gtest/gtest.h>

#include <functional>

#include "../support/directory_fixture.hpp"
#include "sdjwt/did_key.hpp"
#include "sdjwt/jwt.hpp"
#include "sdjwt/presentation.hpp"
#include "util/encoding.hpp"

using namespace tw;
using namespace tw::sdjwt;
using twtest::key;

namespace {

const KeyPair kIssuer = key(1);
const KeyPair kHolder = key(2);

// pubkey_hex gives the 32-byte x-only key of BIP340, while a did:key holds a compressed key, so
// the sign byte is put back. BIP340 takes the even y, which is the prefix 02.
std::string issuer_did() { return *did_key_from_pubkey("02" + pubkey_hex(kIssuer)); }

// Subject and holder are the same key and the issue time is fixed at 1000. An exp of 0 means no
// expiry: the payload then has no exp member at all, which IssuedTokenShape checks.
IssuedSdJwt issue(int64_t exp = 0, ClaimInput claims = {{"type", "skill"}, {"title", "Сварщик"}}) {
  auto r = issue_sd_jwt(kIssuer, pubkey_hex(kHolder), pubkey_hex(kHolder), claims, 1000, exp,
                        StatusListRef{7, "nostr:30082:x:qual-status"}, std::nullopt);
  EXPECT_TRUE(r) << r.error();
  return *r;
}

std::string upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string b64(std::string_view s) { return base64url_encode(as_bytes(s)); }

// A credential signed by `signer` over any payload, with the given disclosures.
std::string forge(const Json& payload, const std::vector<std::string>& disclosures = {},
                  const KeyPair& signer = kIssuer) {
  // The signature covers only header and payload. Disclosures are appended after it as they are,
  // giving "h.p.s~d1~d2~", so a test can attach ones whose digests are missing from _sd and still
  // have a good issuer signature.
  std::string input = b64url_json(jwt_header("vc+sd-jwt")) + "." + b64url_json(payload);
  std::string t = input + "." + jwt_sign(signer, input) + "~";
  for (const auto& d : disclosures) t += d + "~";
  return t;
}

// The smallest payload that passes the issuer checks: no exp, no status, and _sd empty unless a
// test lists the digests of the disclosures it will attach. Tests then erase or overwrite one
// member to break one check.
Json base_payload(std::vector<std::string> sd = {}) {
  return Json{{"_sd", sd},  {"_sd_alg", "sha-256"}, {"cnf", {{"k", pubkey_hex(kHolder)}}},
              {"iat", 1000}, {"iss", issuer_did()},  {"sub", pubkey_hex(kHolder)},
              {"vct", kVct}};
}

// A key-binding JWT over `prefix` with any payload, signed by `signer`.
std::string kb(const std::string& prefix, Json payload, const KeyPair& signer = kHolder) {
  // The right hash is filled in only when the caller gave none, so a test can pass a wrong sd_hash
  // and still get a correctly signed JWT. The prefix must end in "~", since the JWT is joined
  // straight onto it.
  if (!payload.contains("sd_hash")) payload["sd_hash"] = b64url_sha256(prefix);
  std::string input = b64url_json(jwt_header("kb+jwt")) + "." + b64url_json(payload);
  return prefix + input + "." + jwt_sign(signer, input);
}

// An empty claims list reveals every disclosure, not none. Audience "emp" and nonce "n1" are the
// values the verify options of the tests below expect.
std::string present(const std::string& cred, std::vector<std::string> claims = {}) {
  auto p = make_presentation(cred, kHolder, claims, std::string("emp"), std::string("n1"), 2000);
  EXPECT_TRUE(p) << p.error();
  return *p;
}

}  // namespace

TEST(SdJwt, IssuedTokenShape) {
  IssuedSdJwt t = issue(5000);
  auto parts = split_presentation(t.token);
  ASSERT_EQ(parts.disclosures.size(), 2u);
  EXPECT_FALSE(parts.kb_jwt);
  // Without a KB-JWT the token ends in "~", so the text a holder would hash is the whole token.
  EXPECT_EQ(parts.hash_input, t.token);
  // Comparing the encoded header rather than parsed JSON also pins the member order and the lack
  // of spaces.
  EXPECT_EQ(t.token.substr(0, t.token.find('.')), b64(R"({"alg":"BIP340-SHA256","typ":"vc+sd-jwt"})"));
  auto p = jwt_payload(parts.jwt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["iss"], issuer_did());
  EXPECT_EQ((*p)["exp"], 5000);
  EXPECT_EQ((*p)["status"]["status_list"]["idx"], 7);
  // The digest is taken over the disclosure's encoded text, not over its decoded JSON.
  EXPECT_EQ((*p)["_sd"][0], b64url_sha256(parts.disclosures[0]));
  // The signature part is 86 characters; payload members are written sorted and compactly.
  EXPECT_EQ(parts.jwt.size() - parts.jwt.rfind('.') - 1, 86u);
  // Cuts out the text between the first and the last dot. The raw bytes are needed here because
  // parsing would lose the member order that the next checks are about.
  auto raw = base64url_decode(parts.jwt.substr(parts.jwt.find('.') + 1, parts.jwt.rfind('.') - parts.jwt.find('.') - 1));
  std::string text(raw->begin(), raw->end());
  // "_" sorts before the lower-case letters, so _sd opens the object and vct closes it.
  EXPECT_EQ(text.rfind(R"({"_sd":[)", 0), 0u);
  EXPECT_NE(text.find(R"(,"vct":"tarnwick:qualification"})"), std::string::npos);

  // Blank names give no disclosure; the token is the JWT and one "~".
  IssuedSdJwt bare = issue(0, {{"  ", "x"}});
  EXPECT_EQ(std::count(bare.token.begin(), bare.token.end(), '~'), 1);
  EXPECT_TRUE(bare.claims.empty());
  // The closing "~" is cut off because jwt_payload takes a bare JWT.
  EXPECT_FALSE(jwt_payload(bare.token.substr(0, bare.token.size() - 1))->contains("exp"));
  // A trimmed name; a did:web of spaces keeps the did:key.
  auto w = issue_sd_jwt(kIssuer, "S", "H", {{" lang ", "ru"}}, -5, 0, std::nullopt, std::string("  "));
  EXPECT_EQ(w->claims, std::vector<std::string>{"lang"});
  auto wp = sd_jwt_payload(w->token);
  EXPECT_EQ((*wp)["iss"], issuer_did());
  // A negative issue time is kept as given, the subject "S" is lower-cased, and a missing status
  // reference leaves the status member out.
  EXPECT_EQ((*wp)["iat"], -5);
  EXPECT_EQ((*wp)["sub"], "s");
  EXPECT_FALSE(wp->contains("status"));
}

TEST(SdJwt, SplitAndPayloadEdges) {
  auto none = split_presentation("a.b.c");
  EXPECT_EQ(none.jwt, "a.b.c");
  EXPECT_TRUE(none.disclosures.empty());
  EXPECT_FALSE(none.kb_jwt);
  // Outer spaces are trimmed. The empty piece between the two "~" is no disclosure, yet it stays
  // in hash_input, because sd_hash must be computed over the exact text that was presented.
  auto p = split_presentation(" j.w.t~d1~~d2~k.b.s ");
  EXPECT_EQ(p.disclosures, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(*p.kb_jwt, "k.b.s");
  EXPECT_EQ(p.hash_input, "j.w.t~d1~~d2~");
  // The last piece has no "~" after it, as with k.b.s above, but having no dots it is counted as a
  // disclosure instead of a KB-JWT.
  auto last = split_presentation("j.w.t~d1~d2");
  EXPECT_FALSE(last.kb_jwt);
  EXPECT_EQ(last.disclosures.size(), 2u);

  EXPECT_EQ(jwt_payload("abc").error(), "JWT: нет payload");
  // An empty middle part decodes to empty text, so it is the JSON parser that complains, not the
  // base64 step.
  EXPECT_EQ(jwt_payload("a..c").error().rfind("JWT payload: EOF", 0), 0u);
  // "{}" encodes to "e30", and "e30=" would be its correct padded form. Padding is refused even
  // when it is right.
  EXPECT_EQ(jwt_payload("a." + b64("{}") + "=.c").error().rfind("JWT payload: ", 0), 0u);
  EXPECT_EQ(jwt_payload("a." + b64("{} x") + ".c").error().rfind("JWT payload: trailing", 0), 0u);
  // The 200 open brackets must hit the parser's nesting limit before the end of the text is
  // reached; otherwise the error would be about EOF.
  std::string deep(200, '[');
  EXPECT_NE(jwt_payload("a." + b64(deep) + ".c").error().find("recursion limit"), std::string::npos);
  EXPECT_EQ((*jwt_payload("a." + b64(R"({"a":1,"a":2})") + ".c"))["a"], 2);

  EXPECT_EQ(sdjwt::hex_decode("abc").error(), "не hex: abc");
  // The key is decoded before the signature is looked at, so the bad key is reported although "y"
  // is no signature either.
  EXPECT_EQ(jwt_verify_signature("zz", "x", "y").error(), "не hex: zz");
  EXPECT_EQ(jwt_verify_signature(std::string(64, '0'), "x", "y").error(), "pubkey: malformed public key");
  // "AA" is valid base64url but decodes to a single byte, where a BIP340 signature has 64.
  EXPECT_EQ(jwt_verify_signature(pubkey_hex(kIssuer), "x", "AA").error(), "подпись: malformed signature");
  EXPECT_EQ(jwt_verify_signature(pubkey_hex(kIssuer), "x", "A=").error().rfind("подпись: ", 0), 0u);
  EXPECT_TRUE(jwt_verify_signature(pubkey_hex(kIssuer), "x", jwt_sign(kIssuer, "x")));
  // Signing is deterministic: the same key and input give the same text, so forged tokens repeat
  // from run to run.
  EXPECT_EQ(jwt_sign(kIssuer, "x"), jwt_sign(kIssuer, "x"));
}

TEST(SdJwt, PresentAndVerify) {
  IssuedSdJwt t = issue(5000);
  VerifyOptions o;
  o.issuer = issuer_did();
  o.holder = ascii_lower(pubkey_hex(kHolder));
  o.aud = "emp";
  o.nonce = "n1";
  o.now = 5000;  // exp equal to now is still valid

  auto all = verify_presentation(present(t.token), o);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->claims.size(), 2u);
  EXPECT_TRUE(all->key_bound);
  EXPECT_EQ(*all->aud, "emp");
  // The token names its issuer by DID, while the result carries the hex key that was taken out of
  // it.
  EXPECT_EQ(all->issuer_key, pubkey_hex(kIssuer));
  EXPECT_EQ(*all->status->idx, 7u);

  // Claim names are trimmed before they are matched, so " title " reveals title. The digest of the
  // withheld claim stays in _sd, and the verifier accepts it without a disclosure.
  auto one = verify_presentation(present(t.token, {" title "}), o);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->claims.size(), 1u);
  EXPECT_EQ(one->claims.at("title"), "Сварщик");
  // A list with only unknown names reveals nothing, unlike an empty list, which reveals
  // everything. The result is still a valid, key-bound presentation.
  auto nothing = present(t.token, {"nope"});
  EXPECT_EQ(split_presentation(nothing).disclosures.size(), 0u);
  EXPECT_TRUE(verify_presentation(nothing, o));

  // Upper-case holder key in cnf; expected issuer given as an upper-case hex key.
  Json up = base_payload();
  // The holder check must ignore hex case: another key is refused, while the real holder can
  // present although cnf spells the key in capitals.
  up["cnf"]["k"] = upper(pubkey_hex(kHolder));
  EXPECT_EQ(make_presentation(forge(up), kIssuer, {}, std::nullopt, std::nullopt, 1).error(),
            "токен выпущен на другого держателя");
  auto mp = make_presentation(forge(up), kHolder, {}, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(mp) << mp.error();
  VerifyOptions hex_issuer;
  hex_issuer.issuer = upper(pubkey_hex(kIssuer));
  EXPECT_TRUE(verify_presentation(*mp, hex_issuer));
  Json no_cnf = base_payload();
  no_cnf.erase("cnf");
  EXPECT_EQ(make_presentation(forge(no_cnf), kHolder, {}, std::nullopt, std::nullopt, 1).error(),
            "в токене нет cnf — неизвестен ключ держателя");
  auto kbp = jwt_payload(mp->substr(mp->rfind('~') + 1));
  EXPECT_TRUE((*kbp)["aud"].is_null());
  EXPECT_TRUE((*kbp)["nonce"].is_null());

  // An exp of another JSON kind reads as 0 and never expires.
  Json f = base_payload();
  f["exp"] = 1.5;
  // With cnf gone and no audience or nonce asked for, the credential verifies without a KB-JWT,
  // and key_bound reports false.
  f.erase("cnf");
  VerifyOptions late;
  late.now = 1'000'000;
  auto bare = verify_presentation(forge(f), late);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->exp, 0);
  EXPECT_FALSE(bare->key_bound);
}

// Each row breaks one check; the rows follow the verifier's order, and every earlier check
// of a row passes, so the text proves where the verifier stopped.
TEST(SdJwt, VerificationFailuresInOrder) {
  IssuedSdJwt t = issue(5000);
  const std::string good = present(t.token);
  const auto parts = split_presentation(good);
  // This ends in "~" and carries the genuine issuer signature and disclosures, so rows can join
  // their own KB-JWT to it and break only the holder's part.
  const std::string cred_prefix = parts.hash_input;
  std::string d_ok = parts.disclosures[0];
  std::string d_bad = b64("not json");
  // Valid base64 and valid JSON, but the name in second place is a number. It gets past the
  // decoding that stops d_bad.
  std::string d_noname = b64(R"(["salt",5,"x"])");
  VerifyOptions o;
  o.aud = "emp";
  o.nonce = "n1";
  // Chosen to lie before the exp of 5000 in the good token and just after the 99 in the expired
  // one.
  o.now = 100;
  auto with = [&](std::function<void(VerifyOptions&)> f) {
    VerifyOptions c = o;
    f(c);
    return c;
  };
  // Signs a broken payload properly and adds a KB-JWT that satisfies the audience and nonce in o,
  // so the payload's own flaw is the only thing left to report.
  auto signed_kb = [&](const Json& payload, std::vector<std::string> ds) {
    std::string c = forge(payload, ds);
    return kb(c, {{"aud", "emp"}, {"iat", 1}, {"nonce", "n1"}});
  };
  Json no_vct = base_payload();
  no_vct.erase("vct");
  Json no_iss = base_payload();
  no_iss["iss"] = "";
  Json web = base_payload();
  web["iss"] = "did:web:example.org";
  Json bad_key = base_payload();
  bad_key["iss"] = "did:key:zQ3sh";
  Json expired = base_payload();
  expired["exp"] = 99;
  Json no_cnf = base_payload();
  no_cnf.erase("cnf");

  // Holds one case: the label printed on a mismatch, the text to verify, its own copy of the
  // options, and the complete error text, not just a prefix.
  struct Row {
    const char* what;
    std::string presentation;
    VerifyOptions options;
    std::string error;
  };
  // In the signature row the payload names kIssuer but kHolder signed it; the trailing x.y.z is
  // never judged, since the issuer signature fails first. The two rows with bad disclosures list
  // their digests in _sd, so they pass the digest check and fail on content. In the nonce row the
  // audience is an array containing "emp", which is accepted, and "N1" shows that the nonce
  // comparison respects case.
  std::vector<Row> rows = {
      {"empty jwt", "~" + d_ok + "~", o, "не похоже на SD-JWT"},
      {"payload", "a.%%%.c~", o, "JWT payload: недопустимый символ base64 (Invalid symbol 37, offset 0.)"},
      {"vct", signed_kb(no_vct, {}), o, "vct «» — не квалификация tarnwick"},
      {"iss", signed_kb(no_iss, {}), o, "в токене нет iss"},
      {"did:web without keys", signed_kb(web, {}), o,
       "издатель did:web:example.org: нужны ключи did:web (резолв не выполнен)"},
      {"did:key", signed_kb(bad_key, {}), o, "did:key не secp256k1-pub"},
      {"signature", forge(base_payload(), {}, kHolder) + "x.y.z", o, "подпись: signature failed verification"},
      {"wrong did:web key", signed_kb(web, {}), with([](auto& c) { c.did_web_keys = {{pubkey_hex(kHolder)}}; }),
       "подпись: signature failed verification"},
      {"issuer", good, with([](auto& c) { c.issuer = "did:key:zOther"; }),
       "издатель " + issuer_did() + " ≠ ожидаемого"},
      {"issuer key", good, with([](auto& c) { c.issuer = pubkey_hex(kHolder); }),
       "издатель " + pubkey_hex(kIssuer) + " ≠ ожидаемого"},
      {"expired", signed_kb(expired, {}), o, "срок квалификации истёк"},
      {"foreign disclosure", kb(cred_prefix + b64(R"(["s","x","y"])") + "~", {{"aud", "emp"}, {"nonce", "n1"}}), o,
       "disclosure не соответствует _sd (подмена?)"},
      {"undecodable disclosure", signed_kb(base_payload({b64url_sha256(d_bad)}), {d_bad}), o,
       "disclosure: syntax error at line 1 column 2"},
      {"nameless disclosure", signed_kb(base_payload({b64url_sha256(d_noname)}), {d_noname}), o,
       "disclosure без имени claim"},
      {"holder without cnf", signed_kb(no_cnf, {}), with([](auto& c) { c.holder = "ab"; }),
       "в токене нет cnf — нельзя проверить держателя"},
      {"holder", good, with([](auto& c) { c.holder = pubkey_hex(kIssuer); }),
       "держатель " + pubkey_hex(kHolder) + " ≠ ожидаемого"},
      {"no key binding", t.token, o, "нет KB-JWT: предъявление не подписано держателем"},
      {"key binding without cnf", signed_kb(no_cnf, {}), o, "KB-JWT без cnf — нечем проверить"},
      {"key binding signature", kb(cred_prefix, {{"aud", "emp"}, {"nonce", "n1"}}, kIssuer), o,
       "подпись: signature failed verification"},
      {"key binding signature text", cred_prefix + "a.%%.b", o, "подпись: неверная длина base64 (Invalid input length: 1)"},
      {"sd_hash", kb(cred_prefix, {{"aud", "emp"}, {"nonce", "n1"}, {"sd_hash", "x"}}), o, "sd_hash KB-JWT не сходится"},
      {"removed disclosure", [&] {
         // Drops one disclosure together with its "~". The issuer signature and the remaining
         // digest still hold, so only the holder's hash over the presented text reveals the
         // removal.
         std::string p = good;
         p.erase(p.find(d_ok), d_ok.size() + 1);
         return p;
       }(), o, "sd_hash KB-JWT не сходится"},
      {"aud", kb(cred_prefix, {{"aud", nullptr}, {"nonce", "n1"}}), o, "KB-JWT: аудитория не совпадает с «emp»"},
      {"nonce", kb(cred_prefix, {{"aud", Json::array({"x", "emp"})}, {"nonce", "N1"}}), o, "KB-JWT: nonce не совпадает"},
  };
  // The ASSERT ends the test at the first presentation that is accepted, because there is no error
  // text to read then.
  for (const auto& r : rows) {
    auto v = verify_presentation(r.presentation, r.options);
    ASSERT_FALSE(v) << r.what;
    EXPECT_EQ(v.error(), r.error) << r.what;
  }
  // The key-binding payload is read after its signature: a signed but unreadable payload.
  std::string input = b64url_json(jwt_header("kb+jwt")) + ".%%";
  // The signature is made over the encoded text as it stands, so it verifies even though "%%" is
  // not base64.
  auto bad_kb = verify_presentation(cred_prefix + input + "." + jwt_sign(kHolder, input), o);
  EXPECT_EQ(bad_kb.error(), "JWT payload: недопустимый символ base64 (Invalid symbol 37, offset 0.)");
}
