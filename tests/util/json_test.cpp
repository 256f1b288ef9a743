#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/time.hpp"

using namespace tw;

TEST(Json, StrictReaderRefusesDuplicatesAndTrailing) {
  auto r = parse_json(R"({"a":1,"a":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `a`");
  EXPECT_FALSE(parse_json("{} x"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_TRUE(parse_json(" {\"b\":[1,2,{\"c\":null}]} \n"));
  std::string deep(200, '[');
  EXPECT_FALSE(parse_json(deep + std::string(200, ']')));
}

TEST(Json, CompactEscapingAndOrder) {
  Json v = Json::object();
  v["b"] = "x\"\\\n\x01й😀";
  v["a"] = 3.0;
  EXPECT_EQ(dump_compact(v), "{\"a\":3.0,\"b\":\"x\\\"\\\\\\n\\u0001й😀\"}");
  OJson o = OJson::object();
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(dump_compact(o), R"({"z":1,"a":2})");
  EXPECT_EQ(dump_compact(to_generic(o)), R"({"a":2,"z":1})");
}

// Printed JSON escapes C1 controls (terminals act on CSI and OSC) and reads back as the same
// value; the compact dump that hashing and storage use keeps them as they are.
TEST(Json, PrintedFormsEscapeC1Controls) {
  Json v = Json::object();
  v["csi\xC2\x9B"] = "a\xC2\x80" "b\xC2\x9B" "31m\xC2\x9D" "0;x\xC2\x9F\xC2\xA0й\x7f";
  EXPECT_EQ(print_compact(v), "{\"csi\\u009b\":\"a\\u0080b\\u009b31m\\u009d0;x\\u009f\xC2\xA0й\x7f\"}");
  EXPECT_EQ(*parse_json(print_compact(v)), v);
  EXPECT_EQ(*parse_json(print_pretty(v)), v);
  EXPECT_EQ(print_pretty(v).find("\xC2\x9B"), std::string::npos);
  EXPECT_NE(dump_compact(v).find("\xC2\x9B" "31m"), std::string::npos);
  OJson rec = OJson::object();
  rec["z"] = "\xC2\x85";
  EXPECT_EQ(print_pretty(rec), "{\n  \"z\": \"\\u0085\"\n}");
}

TEST(Json, FieldReadersGiveSerdeMessages) {
  auto v = *parse_json(R"({"s":"x","n":-1,"u":5})");
  Fields f{v};
  EXPECT_EQ(f.str("missing").error(), "missing field `missing`");
  EXPECT_EQ(f.str("n").error(), "invalid type: integer `-1`, expected a string");
  EXPECT_EQ(f.u32("n").error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(*f.u32("u"), 5u);
}

TEST(Time, Rfc3339RoundTrip) {
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339(1700000000, 123000000), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(rfc3339(1700000000, 123456000), "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(*parse_rfc3339("2023-11-14T22:13:20.5+00:00"), 1700000000);
  EXPECT_EQ(*parse_rfc3339("2023-11-15T01:13:20+03:00"), 1700000000);
  EXPECT_FALSE(parse_rfc3339("2023-11-14 nonsense"));
  EXPECT_EQ(sat_add(INT64_MAX, 5), INT64_MAX);
}

// Instants ordered to the last fraction digit either text carries, offsets applied.
TEST(Time, Rfc3339ComparesFractions) {
  using O = std::strong_ordering;
  const struct {
    const char* a;
    const char* b;
    std::optional<O> order;
  } cases[] = {
      {"2023-11-14T22:13:20.2+00:00", "2023-11-14T22:13:20.5+00:00", O::less},
      {"2023-11-14T22:13:20+00:00", "2023-11-14T22:13:20.000000001+00:00", O::less},
      {"2023-11-14T22:13:20.5+00:00", "2023-11-14T22:13:20.500000000Z", O::equal},
      {"2023-11-14T22:13:20.1234567891+00:00", "2023-11-14T22:13:20.123456789+00:00", O::greater},
      {"2023-11-14T22:13:21+00:00", "2023-11-14T22:13:20.999+00:00", O::greater},
      {"2023-11-15T01:13:20.7+03:00", "2023-11-14T22:13:20.6Z", O::greater},
      {"2023-11-14 nonsense", "2023-11-14T22:13:20Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_rfc3339(c.a, c.b), c.order) << c.a << " / " << c.b;
}
