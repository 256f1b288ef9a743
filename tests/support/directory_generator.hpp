// A generated directory index: cards in the shape of the directory benchmark, and with
// `extras` also equal ages, hidden cards, qualifications, trusted issuers and moderation notes.
#pragma once
#include <cstdio>
#include <random>
#include <string>

#include "cards/index.hpp"
#include "cards/text.hpp"
#include "db/db.hpp"

namespace twtest {

inline const char* const kGenRoles[] = {"разработчик", "инженер",       "бухгалтер", "сварщик", "менеджер",
                                        "дизайнер",    "аналитик",      "водитель",  "учитель", "врач",
                                        "юрист",       "тестировщик",   "администратор", "повар", "электрик"};
inline const char* const kGenSkills[] = {"python", "go",    "kubernetes", "terraform", "1с",      "excel",
                                         "autocad", "sql",  "react",      "linux",     "docker",  "java",
                                         "figma",  "продажи", "логистика", "ёлочные игрушки"};
inline const char* const kGenCities[] = {"Москва", "Санкт-Петербург", "Казань", "Новосибирск",
                                         "Екатеринбург", "Самара", "Пермь"};
inline const char* const kGenWords[] = {"опыт",    "работы",        "команда",   "проекты",  "ответственность",
                                        "быстро",  "учусь",         "знаю",      "умею",     "сопровождение",
                                        "внедрение", "поддержка",   "клиенты",   "отчётность", "качество"};

// Writes i as 64 hex digits, padded with zeros; the buffer has one more place for the closing
// null. 255 becomes 62 zeros and "ff". Cards count from 0, while operators start at 800000,
// issuers at 900001 and qualification ids at 1000000, so the ranges stay apart for up to 800000
// cards.
inline std::string generated_key(int i) {
  char key[65];
  std::snprintf(key, sizeof key, "%064x", i);
  return key;
}

// Fills an empty, migrated database with n cards; false on a database error.
inline bool generate_directory(tw::Db& db, int n, int64_t now, bool extras) {
  using namespace tw;
  // The fixed seed repeats the same directory on every run. Nothing under extras draws from this
  // generator, so a card gets the same texts with extras on or off; a new draw in the loop would
  // shift every later card.
  std::mt19937 rng(42);
  auto pick = [&](const auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
  if (!db.exec("BEGIN")) return false;
  int64_t prev_created = now;
  for (int i = 0; i < n; ++i) {
    DirectoryCard c;
    c.pubkey = generated_key(i);
    c.npub = "npub";
    c.side = (i % 5 == 0) ? "employer" : "worker";
    c.headline = pick(kGenRoles) + " " + pick(kGenSkills);
    std::string about;
    for (int w = 0; w < 25; ++w) about += pick(kGenWords) + " ";
    c.about = c.search_about = about + pick(kGenSkills);
    c.roles = pick(kGenRoles) + ", " + pick(kGenRoles);
    c.skills = pick(kGenSkills) + ", " + pick(kGenSkills) + ", " + pick(kGenSkills);
    c.location = pick(kGenCities);
    c.remote = (rng() % 3 == 0) ? 1 : 0;
    c.salary = std::to_string(100 + rng() % 300) + "k";
    c.event_id = c.pubkey;
    // Spreads the cards over 0 to 4999999 before now.
    c.created_at = now - static_cast<int64_t>(rng() % 5000000);
    // Cards 1, 98, 195 and so on take the age of the card just before them, which gives the
    // ranking ties to settle. It replaces the value after the draw, so the random sequence is
    // unchanged.
    if (extras && i % 97 == 1) c.created_at = prev_created;  // equal ages
    prev_created = c.created_at;
    // Cards 0, 211, 422 and so on get a first-seen time of 0, far outside any recent window; the
    // others were first seen when created.
    c.first_seen_at = (extras && i % 211 == 0) ? 0 : c.created_at;
    c.updated_at = "2026-01-01T00:00:00+00:00";
    if (extras && i % 13 == 0) c.picture = "https://example.invalid/" + std::to_string(i) + ".png";
    if (extras && i % 17 == 0) c.did = "did:key:z" + std::to_string(i);
    if (!store_directory_card(db, c)) return false;
  }
  // Ratings run from 0.0 to 4.9 and counts from 0 to 3: rowid 57 gets 0.7 with count 1. Every
  // fourth row has count 0, even where its rating is not zero. Dividing by 10.0 keeps the fraction
  // that integer division would drop.
  if (!db.exec("UPDATE profiles SET rating = (rowid % 50) / 10.0, rating_count = rowid % 4")) return false;
  if (extras) {
    // Only the first of the three issuers is entered as trusted, so the trusted filter has both
    // kinds to tell apart.
    const std::string issuers[] = {generated_key(900001), generated_key(900002), generated_key(900003)};
    if (!db_exec(db, "INSERT INTO trusted_issuers(pubkey, name, added_at) VALUES (?1, 'доверенный', 't')",
                 issuers[0]))
      return false;
    const char* titles[] = {"сертификат python", "диплом инженера", "курс kubernetes", "удостоверение сварщика"};
    // No end, already over, ending exactly now, and still valid. The third tests the boundary: the
    // reference search asks for an end greater than now, so it counts as over.
    const int64_t ends[] = {0, now - 5, now, now + 100000};
    int serial = 0;
    // Everything but the id follows from k, so the mix is predictable. For k = 5 that is the third
    // issuer, revoked, the tags "it, опыт", the second title and an end 5 before now. The serial
    // number keeps ids unique even when k repeats.
    auto add_qualification = [&](const std::string& subject, int k) {
      const std::string id = generated_key(1000000 + serial);
      const std::string& issuer = issuers[k % 3];
      const char* status = (k % 11 == 5) ? "revoked" : "active";
      const std::string tags = (k % 2) ? "it, опыт" : "ёлка";
      if (!db_exec(db,
                   "INSERT INTO qualifications(event_id, slot, subject, issuer, issuer_name, qtype, title, tags, "
                   "issued_at, valid_until, status, relay, updated_at) "
                   "VALUES (?1, ?1, ?2, ?3, 'Центр', 'cert', ?4, ?5, ?6, ?7, ?8, 'wss://r', 't')",
                   id, subject, issuer, std::string(titles[k % 4]), tags, now - 1000 * (k % 7),
                   ends[k % 4], std::string(status)))
        return false;
      ++serial;
      // The index row must carry the rowid of the qualification just inserted, because searches
      // join the two by rowid; no other insert may come between. Title and tags are folded only
      // here, and the main table keeps their spelling.
      return db_exec(db,
                     "INSERT INTO qualifications_fts(rowid, subject, issuer, issuer_name, qtype, title, tags) "
                     "VALUES (?1, ?2, ?3, 'Центр', 'cert', ?4, ?5)",
                     db.last_insert_rowid(), subject, issuer, fold_yo(titles[k % 4]), fold_yo(tags))
          .ok();
    };
    // Every seventh card gets one to three qualifications: card 0 one, card 7 two, card 14 three.
    for (int i = 0; i < n; i += 7)
      for (int k = 0; k <= i % 3; ++k)
        if (!add_qualification(generated_key(i), i + k)) return false;
    // Card 14 gets 15 more, 18 in all, as the case of one subject with many. The check on n skips
    // this when that card does not exist.
    for (int k = 0; k < 15 && n > 14; ++k)
      if (!add_qualification(generated_key(14), k)) return false;
    for (int i = 3; i < n; i += 53) {
      // Hides card 3 without end and card 56 until later, while the entry of card 109 has already
      // run out and must not hide it.
      const int64_t until = (i % 3 == 0) ? 0 : (i % 3 == 1 ? now - 10 : now + 1000);
      if (!db_exec(db, "INSERT INTO search_hidden(pubkey, until, reason, created_at) VALUES (?1, ?2, '', 't')",
                   generated_key(i), until))
        return false;
    }
    const char* actions[] = {"warn", "mute", "block", "clear", "throttle"};
    for (int i = 0; i < n; i += 31) {
      // Odd cards get notes from two operators. Card 31, for instance, is muted by one and blocked
      // by the other, both until now + 1000. Cards with i % 4 equal to 1 get notes that have
      // expired.
      const int64_t until = (i % 4 == 0) ? 0 : (i % 4 == 1 ? now - 10 : now + 1000);
      for (int op = 0; op < 1 + i % 2; ++op)
        if (!db_exec(db,
                     "INSERT INTO moderation(target, operator, action, reason, until, relay, event_id, updated_at) "
                     "VALUES (?1, ?2, ?3, 'спам', ?4, 'wss://m', 'e', 't')",
                     generated_key(i), generated_key(800000 + op), std::string(actions[(i / 31 + op) % 5]), until))
          return false;
    }
  }
  return db.exec("COMMIT").ok();
}

}  // namespace twtest
