/*
 * Checks the files twmod keeps between runs: published, fetched and pending states, and the
 * publication log. Most tests build a state in memory, compare its text byte for byte and parse it
 * back, since files already on disk must stay readable. The rest damage or interrupt a write on
 * purpose and check what the next start does: a broken state is set aside under a new name, stale
 * temp files go, and a half-finished pending state is either put in place or dropped with a
 * reason.
 */
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/peer_process.hpp"
#include "bin/twmod/state.hpp"
#include "crypto/aead.hpp"
#include "crypto/event.hpp"
#include "util/json.hpp"

using namespace tw::twmod;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so tests check
// existence separately.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(TwmodState, PublishedAndFetchedTextsAreExact) {
  PublishedState s;
  // The keys go in as "bb", "aa" and come out sorted, which keeps the text the same for the same
  // content. The four values are id, action, until and ts, in the order they are written.
  s.entries["bb"] = {"id2", "mute", -5, 20};
  s.entries["aa"] = {"id1", "block", 100, 10};
  const std::string text = published_state_text(s);
  EXPECT_EQ(text,
            "{\n  \"entries\": {\n    \"aa\": {\n      \"id\": \"id1\",\n      \"action\": \"block\",\n"
            "      \"until\": 100,\n      \"ts\": 10\n    },\n    \"bb\": {\n      \"id\": \"id2\",\n"
            "      \"action\": \"mute\",\n      \"until\": -5,\n      \"ts\": 20\n    }\n  }\n}");
  EXPECT_EQ(published_state_text({}), "{\n  \"entries\": {}\n}");
  auto back = parse_published_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, s.entries);

  FetchedState f;
  f.entries["e2"] = 7;
  f.entries["e1"] = 9;
  EXPECT_EQ(fetched_state_text(f), "{\n  \"entries\": {\n    \"e1\": 9,\n    \"e2\": 7\n  }\n}");
  EXPECT_EQ(parse_fetched_state(fetched_state_text(f))->entries, f.entries);
}

TEST(TwmodState, MalformedStatesAreEmptyAndKeptAside) {
  // One bad entry or a wrong shape refuses the whole text: a root that is not an object, "entries"
  // absent, repeated or not an object, "ts" missing, or "until" with a fraction.
  for (const char* bad : {"", "[]", "{}", R"({"entries":[]})", R"({"entries":{"a":{"id":"x","action":"b","until":1}}})",
                          R"({"entries":{"a":{"id":"x","action":"b","until":1.5,"ts":1}}})",
                          R"({"entries":{},"entries":{}})"})
    EXPECT_FALSE(parse_published_state(bad)) << bad;
  // 18446744073709551615 is 2^64 - 1, too large for the signed 64-bit time, and must be refused
  // rather than wrap to -1.
  for (const char* bad : {R"({"entries":{"a":"1"}})", R"({"entries":{"a":18446744073709551615}})"})
    EXPECT_FALSE(parse_fetched_state(bad)) << bad;
  // Extra members are read past.
  EXPECT_TRUE(parse_published_state(R"({"entries":{"a":{"id":"x","action":"b","until":1,"ts":2,"more":0}},"v":1})"));

  tw::test::TempDir dir;
  const std::string path = dir.file(kPublishedFile);
  EXPECT_TRUE(load_published_state(path).entries.empty());  // missing: nothing set aside
  std::ofstream(path) << "{\"entries\": {\"a\": ";
  EXPECT_TRUE(load_published_state(path).entries.empty());
  // The damaged file is moved away, so the next write cannot replace it. Its bytes stay under a
  // name ending in ".bad-" and a suffix, and the count of one shows that loading the missing file
  // earlier created nothing.
  EXPECT_FALSE(std::filesystem::exists(path));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind(std::string(kPublishedFile) + ".bad-", 0), 0u);
    EXPECT_EQ(slurp(e.path()), "{\"entries\": {\"a\": ");
    ++aside;
  }
  EXPECT_EQ(aside, 1);
}

// Targets as the spool gives them: 64 lower-case hex, distinct for every i.
std::string state_target(std::size_t i) { return fmt::format("{:064x}", i * 2654435761u); }

TEST(TwmodState, LargeStatesAreWrittenAsBeforeAndReadBack) {
  // The text is the one the ordered object gave when each entry was inserted by key.
  PublishedState small;
  // Every third action holds quotes, a newline and Cyrillic, so escaping is met often. The first
  // seven "until" values are negative: i = 0 gives -7.
  for (std::size_t i = 0; i < 2000; ++i)
    small.entries[state_target(i)] = {fmt::format("{:064x}", i), i % 3 ? "block" : "мут \"x\"\n", int64_t(i) - 7,
                                      int64_t(i) * 11};
  small.entries["\x01ключ\x7f"] = {"\\", "\xff\xfe bad", INT64_MIN, INT64_MAX};  // escapes and replaced bytes
  // The expected text comes from the general JSON writer, filled in the map's own order.
  // published_state_text must match it byte for byte, replaced bad bytes included.
  tw::OJson entries = tw::OJson::object();
  for (const auto& [target, e] : small.entries)
    entries[target] = tw::OJson{{"id", e.id}, {"action", e.action}, {"until", e.until}, {"ts", e.ts}};
  EXPECT_EQ(published_state_text(small), tw::dump_pretty(tw::OJson{{"entries", std::move(entries)}}));
  FetchedState small_fetched;
  tw::OJson times = tw::OJson::object();
  for (const auto& [target, e] : small.entries) small_fetched.entries[target] = e.until;
  for (const auto& [id, t] : small_fetched.entries) times[id] = t;
  EXPECT_EQ(fetched_state_text(small_fetched), tw::dump_pretty(tw::OJson{{"entries", std::move(times)}}));

  // 300,000 entries through the files, written and read back whole.
  constexpr std::size_t kEntries = 300000;
  PublishedState big;
  FetchedState fetched;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // Zero-padded hex of one width sorts like the numbers themselves, so each new key belongs at
    // the end and the hint is right. This keeps building 300,000 entries quick.
    big.entries.emplace_hint(big.entries.end(), fmt::format("{:064x}", i),
                             PublishedEntry{fmt::format("{:064x}", kEntries - i), "block", 4000000000, 1700000000});
    fetched.entries.emplace_hint(fetched.entries.end(), fmt::format("{:064x}", i), 1700000000 + int64_t(i));
  }
  tw::test::TempDir dir;
  ASSERT_TRUE(write_state(dir.file(kPublishedFile), published_state_text(big)));
  ASSERT_TRUE(write_state(dir.file(kFetchedFile), fetched_state_text(fetched)));
  const std::string text = slurp(dir.file(kPublishedFile));
  // Only the head and the tail of the big text are compared here; the loads below compare every
  // entry.
  EXPECT_TRUE(text.starts_with("{\n  \"entries\": {\n    \"" + fmt::format("{:064x}", 0) + "\": {\n      \"id\": \""));
  EXPECT_TRUE(text.ends_with("\",\n      \"action\": \"block\",\n      \"until\": 4000000000,\n      \"ts\": 1700000000\n    }\n  }\n}"));
  EXPECT_EQ(load_published_state(dir.file(kPublishedFile)).entries, big.entries);
  EXPECT_EQ(load_fetched_state(dir.file(kFetchedFile)).entries, fetched.entries);
}

TEST(TwmodState, LogLineAndWholeLineAppends) {
  // readBack and weight are left unset to pin their defaults, false and 0.0. Members come out in
  // alphabetical order, and Cyrillic is written as it is while quotes and newlines are escaped.
  PublicationLogEntry e;
  e.action = "block";
  e.id = "ab";
  e.message = "ws://a: принято релеем | ws://b: таймаут ожидания ответа OK";
  e.ok = true;
  e.reason = "спам \"кавычки\"\n";
  e.relays = {"ws://a", "ws://b"};
  e.reports = 3;
  e.target = "cd";
  e.ts = 1700000000;
  e.until = -1;
  EXPECT_EQ(log_line(e),
            R"({"action":"block","id":"ab","message":"ws://a: принято релеем | ws://b: таймаут ожидания ответа OK",)"
            R"("ok":true,"readBack":false,"reason":"спам \"кавычки\"\n","relays":["ws://a","ws://b"],"reports":3,)"
            R"("target":"cd","ts":1700000000,"until":-1,"weight":0.0})");
  e.weight = 0.1;
  // The number is printed in its short form, not as 0.1000000000000000055. The brace in the
  // pattern also pins weight as the last member.
  EXPECT_NE(log_line(e).find(R"("weight":0.1})"), std::string::npos);

  tw::test::TempDir dir;
  const std::string path = dir.file(kLogFile);
  ASSERT_TRUE(append_log_line(path, "{\"a\":1}"));
  std::ofstream(path, std::ios::app) << "{\"torn\":";  // a line left without its end
  ASSERT_TRUE(append_log_line(path, "{\"b\":2}"));
  // The append finds no newline at the end of the file and writes one first. The torn line stays
  // broken, but the new record gets a line to itself instead of being glued to it.
  EXPECT_EQ(slurp(path), "{\"a\":1}\n{\"torn\":\n{\"b\":2}\n");
  // A missing parent directory is a failure; it is not created.
  EXPECT_FALSE(append_log_line(dir.file("missing/" + std::string(kLogFile)), "{}"));
}

}  // namespace

namespace {

// A pending entry keeps the relays that refused it for good with their answers; a "refused" that
// is not a list of them drops the entry, and an entry without one reads as before.
TEST(TwmodState, PendingRefusalsRoundTripAndAreChecked) {
  const tw::KeyPair key = *tw::KeyPair::from_secret(std::vector<uint8_t>(32, 0x11).data());
  const tw::Event ev = tw::sign_event(key, 30078, {{"d", "t"}}, "{}", 1700000000);
  PendingState s;
  s.entries["t"] = PendingSend{ev, {"ws://b"}, {{"ws://a", "restricted: members only"}, {"ws://c", "invalid: \"x\""}}};
  const std::string text = pending_state_text(s);
  auto back = parse_pending_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, s.entries);
  EXPECT_NE(text.find(R"("refused": [)"), std::string::npos);
  s.entries["t"].refused.clear();
  // An empty list is left out entirely, not written as [].
  EXPECT_EQ(pending_state_text(s).find("refused"), std::string::npos);  // as older writers wrote it

  const tw::Json event = tw::event_to_value(ev);
  // Four wrong shapes: not a list, a list of strings, an object without "reason", and a "reason"
  // that is a number. The event is a valid signed one, so "refused" is the only thing left to
  // object to.
  for (const tw::Json& bad : {tw::Json("x"), tw::Json::array({"ws://a"}),
                              tw::Json::array({tw::Json{{"relay", "ws://a"}}}),
                              tw::Json::array({tw::Json{{"relay", "ws://a"}, {"reason", 1}}})}) {
    std::vector<std::string> dropped;
    auto got = parse_pending_state(tw::Json{{"entries", {{"t", {{"event", event}, {"relays", tw::Json::array()},
                                                                 {"refused", bad}}}}}}.dump(),
                                   &dropped);
    // The parse as a whole succeeds: only the faulty entry is dropped, and its key starts the
    // message.
    ASSERT_TRUE(got) << bad;
    EXPECT_TRUE(got->entries.empty()) << bad;
    EXPECT_EQ(dropped, std::vector<std::string>{"t: \"refused\" не список отказов"}) << bad;
  }
}

// What a killed writer left at start: its temp files go (only names of the state files' atomic
// writes, only those older than the run), and a ".next" that cannot be put in place goes with a
// line naming why.
TEST(TwmodState, KilledWritesAreCleanedAtStart) {
  tw::test::TempDir dir;
  // A name to remove has a leading dot, the name of a state file, perhaps ".next", then ".tmp-"
  // and hex digits.
  const std::vector<std::string> stale = {".attestations-published.json.tmp-1a2b", ".attestations-pending.json.tmp-0",
                                          ".attestations-pending.json.next.tmp-ffffffff",
                                          ".attestations-fetched.json.tmp-9"};
  // Each name misses one part of that pattern: "xyz" is not hex, ".other.json" is no state file,
  // the third has no leading dot, and the last is the log itself.
  const std::vector<std::string> kept = {".attestations-published.json.tmp-xyz", ".other.json.tmp-1",
                                         "attestations-published.json.tmp-1", kLogFile};
  const std::string young = ".attestations-published.json.tmp-77";  // written after the run began
  const timespec start{1700000000, 0};
  // The stream is closed before the time is set, otherwise a late flush would move it again. The
  // ASSERT inside leaves only this lambda, not the test.
  auto put = [&](const std::string& name, time_t mtime) {
    std::ofstream(dir.file(name)) << "{";
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
  };
  for (const auto& name : stale) put(name, start.tv_sec - 1);
  // These are as old as the stale ones, so only their names save them.
  for (const auto& name : kept) put(name, start.tv_sec - 1);
  // The time equals the start exactly, and the file must stay: only strictly older ones go, as an
  // equal time may belong to the current run.
  put(young, start.tv_sec);
  remove_state_temps(dir.path(), start);
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  EXPECT_TRUE(std::filesystem::exists(dir.file(young)));

  const std::string published = dir.file(kPublishedFile), pending = dir.file(kPendingFile);
  const std::string next = pending + kPendingNextSuffix;
  ASSERT_TRUE(write_state(published, published_state_text({})));
  struct Case {
    std::string text, why;
  };
  // Three reasons to drop a ".next": it does not parse, it names no hash of the publication state,
  // or it names a hash other than that of the state on disk. The last means the write was cut
  // before the publication state was replaced.
  const Case cases[] = {
      {"{\"entries\": {", "не JSON-объект"},
      {R"({"entries": {}})", "не назван хеш состояния публикаций"},
      {pending_state_text({}, std::string(64, '0')),
       "записан для другого состояния публикаций (запись прервана до него)"},
  };
  for (const Case& c : cases) {
    std::ofstream(next) << c.text;
    std::vector<std::string> told;
    // Each round writes the file anew because this call removes it.
    finish_state_commit(published, pending, [&](const std::string& l) { told.push_back(l); });
    EXPECT_FALSE(std::filesystem::exists(next)) << c.why;
    EXPECT_FALSE(std::filesystem::exists(pending)) << c.why;
    EXPECT_EQ(told, std::vector<std::string>{next + ": незавершённая запись отброшена: " + c.why});
  }
  // The one written with the publication state as it is takes its place, without a word.
  std::ofstream(next) << pending_state_text({}, tw::sha256_hex(published_state_text({})));
  std::vector<std::string> told;
  // The hash named now is that of the very text written to the published path above, so the pair
  // belongs together and the pending state can be moved into place.
  finish_state_commit(published, pending, [&](const std::string& l) { told.push_back(l); });
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(std::filesystem::exists(pending));
}

}  // namespace
