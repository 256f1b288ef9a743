// The issuer's status registry file and the readers of indexed status lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "../support/directory_fixture.hpp"
#include "cards/index.hpp"
#include "quals/registry.hpp"
#include "sdjwt/status_bits.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

using namespace tw;
using namespace twtest;

namespace {

// Exercises the registry that hands out status indexes, and the lookups that answer from stored
// status lists. A registry is loaded, changed in memory by taking an index or applying
// revocations, and reaches disk only through an explicit save. Bits are kept as compressed text,
// so tests decode them before comparing. Both halves number bits alike: index i is bit i % 8 of
// byte i / 8, counted from the lowest.
std::string file_text(const fs::path& p) { return *read_file(p); }

// Decodes with the registry's own length, so a length that was not updated along with the bits
// would show up here.
Bytes bits_of(const StatusRegistry& r) { return *decode_status_bits(r.bits, r.length); }

}  // namespace

TEST(StatusRegistry, FreshSaveAndReload) {
  TempDir dir;
  // A missing file is not an error: loading yields an empty registry of the default size.
  auto reg = status_registry_load(dir.path);
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->length, 131072u);
  EXPECT_EQ(bits_of(*reg), Bytes(16384, 0));
  ASSERT_TRUE(status_registry_save(dir.path, *reg));
  // The exact text is pinned: two-space indent, keys in the order next, length, bits, slots, and
  // no final newline.
  EXPECT_EQ(file_text(dir.path / "qual-status.json"),
            "{\n  \"next\": 0,\n  \"length\": 131072,\n  \"bits\": \"" + reg->bits + "\",\n  \"slots\": {}\n}");
  // Given in the order b, a, but written sorted by slot name, so the file does not depend on the
  // order of issue.
  reg->slots = {{"b:skill:x", 1}, {"a:skill:y", 0}};
  reg->next = 2;
  ASSERT_TRUE(status_registry_save(dir.path, *reg));
  auto back = status_registry_load(dir.path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->slots, reg->slots);
  EXPECT_LT(file_text(dir.path / "qual-status.json").find("a:skill:y"),
            file_text(dir.path / "qual-status.json").find("b:skill:x"));
}

// The registry is private: owner-only when made, and a wider file from before is replaced by
// an owner-only one.
// The registry at its file cap reaches the JSON reader (damaged at its first byte, it fails at
// once with the parser's words, not for its length); one byte more is refused by its length,
// unread.
TEST(StatusRegistry, FileAtItsCapReachesTheParserAndOneByteMoreIsNotRead) {
  TempDir dir;
  std::string text = "x";
  // Padding with spaces brings the file to exactly the limit while the first byte stays the one
  // the parser rejects.
  text.resize(kQualStatusMaxBytes, ' ');
  const fs::path file = dir.path / "qual-status.json";
  { std::ofstream(file, std::ios::binary) << text; }
  // Parser errors end with this warning that the file was left unchanged and that losing it would
  // make indexes repeat. The size error further down comes without it.
  const std::string kept = " — файл не изменён; восстановите его из копии, иначе индексы повторятся";
  EXPECT_EQ(status_registry_load(dir.path).error(),
            fmt::format("реестр статусов {}: {}{}", file.string(), parse_json("x").error(), kept));
  // Sparse: read whole, its zero bytes would be refused by the JSON reader instead.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kQualStatusMaxBytes) + 1), 0);
  EXPECT_EQ(status_registry_load(dir.path).error(),
            fmt::format("реестр статусов {}: файл больше {} байт", file.string(), kQualStatusMaxBytes));
}

TEST(StatusRegistry, SavedOwnerOnly) {
  TempDir dir;
  const auto path = dir.path / "qual-status.json";
  auto mode = [&] { return fs::status(path).permissions() & fs::perms::all; };
  auto reg = status_registry_load(dir.path);
  ASSERT_TRUE(reg) << reg.error();
  ASSERT_TRUE(status_registry_save(dir.path, *reg));
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
  // Widened to 0644. Rewriting the file in place would keep these bits, so the final check
  // requires that a save sets the mode anew.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  reg->next = 1;
  ASSERT_TRUE(status_registry_save(dir.path, *reg));
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StatusRegistry, UnusableFileIsRefusedAndKept) {
  TempDir dir;
  const auto path = dir.path / "qual-status.json";
  // Two bytes hold 16 bits, which agrees with the length of 16 used in the cases, so a case fails
  // for its own defect and not for a mismatch.
  const std::string good_bits = *encode_status_list(Bytes(2, 0));
  // Among the cases are a repeated key, a zero length, missing slots and a negative index. The
  // repeated next matters because parsers commonly keep the last value silently, and a wrong next
  // would reissue indexes.
  const std::string cases[] = {
      "not json",
      R"({"next":1,"next":2,"length":16,"bits":")" + good_bits + R"(","slots":{}})",
      R"({"next":1,"length":16,"bits":"","slots":{}})",
      R"({"next":1,"length":0,"bits":")" + good_bits + R"(","slots":{}})",
      R"({"next":1,"length":16,"bits":")" + good_bits + R"("})",
      R"({"next":1,"length":16,"bits":")" + good_bits + R"(","slots":{"a":-1}})",
  };
  for (const auto& text : cases) {
    ASSERT_TRUE(write_file_atomic(path, text));
    auto r = status_registry_load(dir.path);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().rfind("реестр статусов " + path.string() + ": ", 0), 0u) << r.error();
    // The refusal must leave the bytes as they were, so that the owner can still repair the file
    // by hand.
    EXPECT_EQ(file_text(path), text);
  }
  // The counterpart that loads: key order is free and the unknown key x is ignored.
  ASSERT_TRUE(write_file_atomic(path, R"({"slots":{},"bits":")" + good_bits + R"(","length":16,"next":3,"x":1})"));
  EXPECT_EQ(status_registry_load(dir.path)->next, 3u);
}

TEST(StatusRegistry, IndexesNeverPassTheList) {
  StatusRegistry reg;
  reg.length = 16;
  Bytes b(2, 0);
  // Bit 3 is set beforehand to prove that growing the list keeps earlier revocations.
  b[0] = 0x08;
  reg.bits = *encode_status_list(b);
  reg.next = 15;
  // Index 15 is the last that fits in 16 bits, so the list does not grow yet. Growth waits until
  // next equals the length.
  EXPECT_EQ(*status_registry_take(reg, "s:skill:a"), 15u);
  EXPECT_EQ(reg.length, 16u);
  EXPECT_EQ(*status_registry_take(reg, "s:skill:a"), 16u);  // the list doubles first
  EXPECT_EQ(reg.length, 32u);
  // The two old bytes stay in front and two zero bytes are appended; index 3 is still revoked and
  // the new indexes start out valid.
  EXPECT_EQ(bits_of(reg), (Bytes{0x08, 0, 0, 0}));
  // Taking an index twice for one slot leaves the slot pointing at the later one, 16 and not 15.
  EXPECT_EQ(reg.slots.at("s:skill:a"), 16u);
  EXPECT_EQ(reg.next, 17u);
}

TEST(StatusRegistry, ApplyChanges) {
  StatusRegistry reg;
  reg.length = 16;
  reg.bits = *encode_status_list(Bytes(2, 0));
  // "far" is deliberately one past the end, as 16 bits cover indexes 0 to 15.
  reg.slots = {{"a", 0}, {"b", 9}, {"far", 16}};

  auto p = status_registry_apply(reg, false, std::string("a"), std::nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(bits_of(reg), (Bytes{0x01, 0x00}));
  // Clearing comes first and the revocation second: the bit of "a" disappears and index 9, which
  // is bit 1 of byte 1, is set. In the opposite order no bit would remain.
  p = status_registry_apply(reg, true, std::string("b"), std::nullopt);
  EXPECT_EQ(bits_of(reg), (Bytes{0x00, 0x02}));
  EXPECT_EQ(p->revoked_bits, 1u);
  // With the same slot in both arguments the revocation is applied before the restoration, so the
  // slot ends up valid, and both steps are reported.
  p = status_registry_apply(reg, false, std::string("b"), std::string("b"));
  ASSERT_EQ(p->changes.size(), 2u);
  EXPECT_TRUE(p->changes[0].revoked);
  EXPECT_FALSE(p->changes[1].revoked);
  EXPECT_EQ(p->revoked_bits, 0u);

  // Slot names are matched case-sensitively, so "A" does not find "a".
  EXPECT_EQ(status_registry_apply(reg, false, std::string("A"), std::nullopt).error(),
            "слот «A» не найден в локальном реестре статусов — выпускайте SD-JWT с --sd на этом узле");
  EXPECT_EQ(status_registry_apply(reg, false, std::nullopt, std::string("far")).error(),
            "слот «far»: индекс 16 вне status-листа (16 бит) — бит не изменён");
  // The stored bits are decoded even when no slot is named and clearing is requested, so damaged
  // text is reported and not silently replaced by zeros.
  reg.bits = "eJ=";
  EXPECT_EQ(status_registry_apply(reg, true, std::nullopt, std::nullopt).error().rfind("status-лист bits: ", 0), 0u);
}

TEST(StatusLists, IndexedReaders) {
  Db db = memory_db();
  Bytes b(2, 0);
  b[1] = 0x02;  // index 9
  Event ev = signed_event(3, 30082, {{"d", "qual-status"}},
                          R"({"bits":")" + *encode_status_list(b) + R"(","length":16,"revoked":["Slot-A"]})", 100);
  auto row = status_list_from_event(ev);
  ASSERT_TRUE(row) << row.error();
  ASSERT_TRUE(store_status_list(db, *row));

  std::string upper = pub(3);
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  // The lookups answer 1 for revoked, 0 for not revoked and 2 for unknown. The issuer key may be
  // given in upper case.
  EXPECT_EQ(*status_list_bit(db, upper, 9), 1);
  EXPECT_EQ(*status_list_bit(db, pub(3), 8), 0);
  // An index beyond the 16 bits reads as not revoked, whereas an issuer with no stored list, next
  // line, gives unknown.
  EXPECT_EQ(*status_list_bit(db, pub(3), 1'000'000), 0);
  EXPECT_EQ(*status_list_bit(db, pub(4), 9), 2);
  EXPECT_EQ(*status_list_revoked_event(db, pub(3), "Slot-A"), 1);
  EXPECT_EQ(*status_list_revoked_event(db, pub(3), "slot-a"), 0);
  EXPECT_EQ(*status_list_revoked_event(db, pub(4), "Slot-A"), 2);
  auto list = status_list_get(db, " " + upper + " ");
  // Two checks: the query succeeded, and it found a row.
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((*list)->revoked, std::vector<std::string>{"Slot-A"});
  EXPECT_EQ((*list)->length, 16);

  // Here revoked is one comma-separated string and there are no bits. An index lookup is therefore
  // unknown, while a lookup by slot name still finds "y", with the space before it trimmed.
  Event only_revoked = signed_event(5, 30082, {{"d", "qual-status"}}, R"({"revoked":"x, y"})", 100);
  ASSERT_TRUE(store_status_list(db, *status_list_from_event(only_revoked)));
  EXPECT_EQ(*status_list_bit(db, pub(5), 0), 2);
  EXPECT_EQ(*status_list_revoked_event(db, pub(5), "y"), 1);
}
