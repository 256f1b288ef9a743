// Takes rating events (one JSON event per line on stdin) into a node's index the way the
// directory sync does: commits first, then reveals, then the aggregate.
// Usage: tw_rating_ingest DATA_DIR RELAY_URL   prints {"commits":N,"reveals":N,"errors":[...]}
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cards/ratings.hpp"
#include "crypto/event.hpp"
#include "db/open.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: tw_rating_ingest DATA_DIR RELAY_URL\n", stderr);
    return 2;
  }
  auto db = tw::db_open(std::filesystem::path(argv[1]) / tw::kDbFileName);
  if (!db || !tw::migrate_schema(*db)) {
    std::fputs("database\n", stderr);
    return 1;
  }
  std::vector<tw::Event> commits, reveals;
  tw::Json errors = tw::Json::array();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto ev = tw::event_from_json(line);
    if (!ev) {
      errors.push_back(ev.error());
      continue;
    }
    (ev->kind == 30084 ? commits : reveals).push_back(*ev);
  }
  uint64_t nc = 0, nr = 0;
  for (const auto& e : commits) {
    auto r = tw::ingest_rating_commit(*db, e, argv[2]);
    if (!r) errors.push_back(r.error());
    else if (*r) ++nc;
  }
  for (const auto& e : reveals) {
    auto r = tw::ingest_rating_reveal(*db, e, argv[2]);
    if (!r) errors.push_back(r.error());
    else if (*r) ++nr;
  }
  (void)tw::recompute_profile_rating(*db, tw::unix_now());
  tw::Json out = {{"commits", nc}, {"reveals", nr}, {"errors", errors}};
  std::printf("%s\n", tw::dump_compact(out).c_str());
  return 0;
}
