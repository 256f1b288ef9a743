/*
 * Checks the JSON form of a grant, the keys that seal its parts, and the text specs that pick
 * files for it. Candidate and employer each combine their own secret with the other's public key
 * into the same shared value, from which a key for one pack and section is derived. That key wraps
 * a section's random key, or the key of the file index, which in turn seals the index text. Specs
 * are tested apart from the keys: each names a file id and, optionally, a chunk range with both
 * ends included.
 */
#include "exchange/grant_format.hpp"

#include <gtest/gtest.h>

#include "nip59/nip44.hpp"
#include "util/encoding.hpp"

using namespace tw;

namespace {

KeyPair grant_format_key(uint8_t fill) {
  uint8_t sk[32];
  std::fill(sk, sk + 32, fill);
  return *KeyPair::from_secret(sk);
}

// Members stand in the order the serializer writes them, without spaces, because the round trip
// compares the whole text. Nonces and ciphertexts are kept as plain text at this stage, so single
// letters are accepted.
const char* kGrant =
    R"({"v":"1","id":"0123456789abcdef","candidate":"c","employer":"e","packId":"p","scope":["summary","files"],)"
    R"("createdAt":10,"expiresAt":0,"wraps":[{"section":"summary","nonce":"n","ciphertext":"c"}],)"
    R"("files":{"ids":["f1","f2"],"ranges":{"f2":[1,3]},"keyNonce":"a","keyCiphertext":"b","nonce":"c","ciphertext":"d"}})";

}  // namespace

TEST(GrantPayload, ReadsAndWritesInDeclaredOrder) {
  auto p = grant_payload_from_json(kGrant);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->files);
  EXPECT_EQ(p->files->ranges.at("f2"), std::make_pair(uint64_t{1}, uint64_t{3}));
  EXPECT_EQ(serialize_grant_payload(*p), kGrant);
  // No file part: `files` is left out; a file part without ranges leaves `ranges` out.
  GrantPayload plain = *p;
  plain.files.reset();
  // The search includes the opening brace because "files" also stands in the scope list, where it
  // must remain.
  EXPECT_EQ(serialize_grant_payload(plain).find("files\":{"), std::string::npos);
  p->files->ranges.clear();
  EXPECT_EQ(serialize_grant_payload(*p).find("ranges"), std::string::npos);
  // The reader takes a null `files` and a missing `ranges`.
  auto back = grant_payload_from_json(serialize_grant_payload(*p));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->files->ranges.empty());
  std::string with_null = serialize_grant_payload(plain);
  with_null.insert(with_null.size() - 1, ",\"files\":null");
  ASSERT_TRUE(grant_payload_from_json(with_null));
  // "packSigned" is written last and only when true; without it a grant reads as unsigned.
  EXPECT_FALSE(p->packSigned);
  p->packSigned = true;
  const std::string announced = serialize_grant_payload(*p);
  // The first brace closes the files object, so the match proves that the flag comes after it, at
  // the very end.
  EXPECT_TRUE(announced.ends_with("},\"packSigned\":true}")) << announced;
  EXPECT_TRUE(grant_payload_from_json(announced)->packSigned);
  std::string wrong = announced;
  wrong.replace(wrong.find("true"), 4, "\"yes\"");
  EXPECT_FALSE(grant_payload_from_json(wrong));
}

TEST(GrantPayload, RefusesMalformedPayloads) {
  // Changes the first match in a fresh copy of kGrant, so each case carries one defect. The check
  // catches a pattern that kGrant no longer contains.
  auto replaced = [](std::string from, std::string to) {
    std::string s = kGrant;
    auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return s.replace(pos, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {replaced("\"packId\":\"p\",", ""), "missing field `packId`"},
      {replaced("\"v\":\"1\",", "\"v\":\"1\",\"v\":\"1\","), "duplicate field `v`"},
      {replaced("\"wraps\":[", "\"wraps\":[1,"), "invalid type: integer `1`, expected struct KeyWrap"},
      {replaced("\"section\":\"summary\",", ""), "missing field `section`"},
      {replaced("[1,3]", "[1,3,4]"), "invalid length 3, expected an array of length 2"},
      {replaced("[1,3]", "[-1,3]"), "invalid value: integer `-1`, expected usize"},
      {replaced("[1,3]", "[1,\"3\"]"), "invalid type: string \"3\", expected usize"},
      {replaced("{\"f2\":[1,3]}", "[]"), "invalid type: sequence, expected a map"},
      {replaced("\"keyNonce\":\"a\",", ""), "missing field `keyNonce`"},
      {replaced("\"createdAt\":10", "\"createdAt\":1.5"), "invalid type: floating point `1.5`, expected i64"},
      {"\"grant\"", "invalid type: string \"grant\", expected struct GrantPayload"},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_payload_from_json(c.text).error(), c.error) << c.text;
  EXPECT_FALSE(grant_payload_from_json(std::string(kGrant) + " {}"));
}

TEST(GrantKeys, BothPartiesDeriveTheSameWrapKey) {
  KeyPair cand = grant_format_key(3), emp = grant_format_key(4), stranger = grant_format_key(5);
  auto s1 = ecdh_shared_x(cand.secret(), pubkey_hex(emp));
  auto s2 = ecdh_shared_x(emp.secret(), pubkey_hex(cand));
  ASSERT_TRUE(s1 && s2);
  auto k = [](const Secret32& s, const char* pack, const char* sec) {
    // The key bytes go into a string of explicit length, since they may include zeros, and can
    // then be compared with the gtest macros.
    Secret32 d = derive_grant_key(s, pack, sec);
    return std::string(reinterpret_cast<const char*>(d.data()), 32);
  };
  EXPECT_EQ(k(*s1, "pack1", "summary"), k(*s2, "pack1", "summary"));
  EXPECT_NE(k(*s1, "pack1", "summary"), k(*s1, "pack2", "summary"));
  EXPECT_NE(k(*s1, "pack1", "summary"), k(*s1, "pack1", "summarx"));
  // No separator but the colon: moving a character across it changes the key.
  EXPECT_NE(k(*s1, "pack1s", "ummary"), k(*s1, "pack1", "summary"));

  Secret32 section;
  random_bytes(section.data(), 32);
  KeyWrap w = wrap_section_key(*s1, "pack1", "summary", section);
  // The employer's side opens what the candidate's side wrapped. The last two arguments are the
  // caller's error texts: the first for a key that does not unwrap, the second for an unwrapped
  // value of the wrong length.
  auto opened = unwrap_section_key(*s2, "pack1", "summary", w.nonce, w.ciphertext, "bad", "len");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::memcmp(opened->data(), section.data(), 32), 0);
  auto s3 = ecdh_shared_x(stranger.secret(), pubkey_hex(cand));
  EXPECT_EQ(unwrap_section_key(*s3, "pack1", "summary", w.nonce, w.ciphertext, "bad", "len").error(), "bad");
  // The shared value is right here; the section name alone differs, and that is enough to derive
  // another key.
  EXPECT_EQ(unwrap_section_key(*s2, "pack1", "education", w.nonce, w.ciphertext, "bad", "len").error(), "bad");
  EXPECT_FALSE(unwrap_section_key(*s2, "pack1", "summary", "AAAA", w.ciphertext, "bad", "len"));  // 3-byte nonce
  EXPECT_FALSE(unwrap_section_key(*s2, "pack1", "summary", "не base64", w.ciphertext, "bad", "len"));
  // A sealed value that is not 32 bytes.
  Secret32 wk = derive_grant_key(*s1, "pack1", "summary");
  // The five bytes are sealed under the correct key, so decryption succeeds and only the length
  // check can refuse them.
  KeyWrap short_key = seal_for_grant(wk, "pack1", "summary", as_bytes("short"));
  EXPECT_EQ(unwrap_section_key(*s2, "pack1", "summary", short_key.nonce, short_key.ciphertext, "bad", "len")
                .error(),
            "len");
}

TEST(GrantKeys, FileIndexOpensOnlyForTheEmployer) {
  KeyPair cand = grant_format_key(3), emp = grant_format_key(4), stranger = grant_format_key(5);
  auto shared = ecdh_shared_x(cand.secret(), pubkey_hex(emp));
  Secret32 index_key;
  random_bytes(index_key.data(), 32);
  // Two layers: the shared value wraps index_key, and index_key seals the index text. Both use the
  // same pack id and section name, which must match when opening.
  KeyWrap kw = wrap_section_key(*shared, "pk", kFileIndexSection, index_key);
  KeyWrap index = seal_for_grant(index_key, "pk", kFileIndexSection, as_bytes(R"({"v":"1","files":[]})"));
  GrantPayload g;
  g.candidate = pubkey_hex(cand);
  g.packId = "pk";
  g.files = GrantFiles{{"f1"}, {}, kw.nonce, kw.ciphertext, index.nonce, index.ciphertext};
  auto text = open_grant_file_index(emp.secret(), g);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"v":"1","files":[]})");
  EXPECT_EQ(open_grant_file_index(stranger.secret(), g).error(),
            "ключ индекса файлов не разворачивается (грант выдан другому ключу?)");
  // This is valid base64 and the wrapped key is untouched, so the first layer opens and the
  // failure moves to the second, with its own message.
  g.files->ciphertext = base64_encode(as_bytes("0123456789abcdef0123"));
  EXPECT_EQ(open_grant_file_index(emp.secret(), g).error(), "индекс файлов не расшифровывается");
  g.files.reset();
  EXPECT_EQ(open_grant_file_index(emp.secret(), g).error(), "грант не выдаёт отдельные файлы");
}

TEST(GrantFileSpecs, Syntax) {
  using R = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Ok {
    const char* spec;
    R range;
  } good[] = {{"f1", std::nullopt}, {"f1:3", R({3, 3})}, {"f1:0-2", R({0, 2})}, {" f1 : 1 - 2 ", R({1, 2})},
              {"f1:+2", R({2, 2})}, {"f1:18446744073709551614", R({18446744073709551614ull, 18446744073709551614ull})}};
  for (const auto& g : good) {
    // Spaces around the id, the colon and the dash are dropped, and a single number N becomes the
    // range N to N. The largest index accepted is 18446744073709551614, two below 2^64.
    auto m = parse_file_specs({g.spec});
    ASSERT_TRUE(m) << g.spec << ": " << m.error();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(m->at("f1").range, g.range) << g.spec;
  }
  struct Bad {
    const char* spec;
    const char* error;
  } bad[] = {
      {"f1:2-1", "диапазон «2-1» пуст — начало должно быть не больше конца"},
      {"f1:18446744073709551615", "диапазон «18446744073709551615» пуст — начало должно быть не больше конца"},
      {"f1:a", "диапазон «a» не читается — нужен вид START-END или N (например, 0-2)"},
      {"f1:-2", "диапазон «-2» не читается — нужен вид START-END или N (например, 0-2)"},
      {"f1:1-2-3", "диапазон «1-2-3» не читается — нужен вид START-END или N (например, 0-2)"},
      {"f1:+", "диапазон «+» не читается — нужен вид START-END или N (например, 0-2)"},
      {"f1:18446744073709551616", "диапазон «18446744073709551616» не читается — нужен вид START-END или N (например, 0-2)"},
      {" :0-2", "в списке файлов пустой id: «:0-2»"},
  };
  // One above that largest index still fits 64 bits but is reported as an empty range; 2^64 itself
  // does not fit and is reported as unreadable.
  for (const auto& b : bad) EXPECT_EQ(parse_file_specs({b.spec}).error(), b.error) << b.spec;
  // The later spec of one id wins; blank entries are skipped; nothing left means no file part.
  auto later = parse_file_specs({"f1:0-1", "  ", "f1:3"});
  // The range 0-1 is replaced, not merged with 3.
  EXPECT_EQ(later->at("f1").range, R({3, 3}));
  EXPECT_TRUE(parse_file_specs({" ", ""})->empty());
}
