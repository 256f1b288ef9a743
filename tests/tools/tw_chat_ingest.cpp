// Fetches every gift wrap for one key from one relay and unwraps and stores the chat messages
// as the chat fetch does, into a fresh database; prints one JSON line:
// {"wraps": n, "stored": n, "fetchMs": ..., "storeMs": ..., "wallMs": ...}.
// Usage: tw_chat_ingest URL SECRET_HEX LIMIT DB_PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chat/chat.hpp"
#include "crypto/keys.hpp"
#include "db/open.hpp"
#include "relay/fetch.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tw_chat_ingest URL SECRET_HEX LIMIT DB_PATH\n");
    return 2;
  }
  auto secret = tw::parse_secret_key(argv[2]);
  if (!secret) return 2;
  tw::KeyPair keys = *tw::KeyPair::from_secret(secret->data());
  auto db = tw::db_open(argv[4]);
  if (!db || !tw::migrate_schema(*db)) return 1;
  const std::string own = tw::pubkey_hex(keys);
  tw::Json filter{{"kinds", tw::Json::array({1059})}, {"#p", tw::Json::array({own})}, {"limit", std::atoi(argv[3])}};
  auto start = std::chrono::steady_clock::now();
  auto got = tw::relay_fetch(argv[1], filter, std::chrono::milliseconds(60000), keys, true);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().c_str());
    return 1;
  }
  auto fetched = std::chrono::steady_clock::now();
  uint64_t stored = tw::store_fetched_messages(*db, keys, own, *got);
  auto done = std::chrono::steady_clock::now();
  using ms = std::chrono::duration<double, std::milli>;
  std::printf("{\"wraps\":%zu,\"stored\":%llu,\"fetchMs\":%.1f,\"storeMs\":%.1f,\"wallMs\":%.1f}\n", got->size(),
              static_cast<unsigned long long>(stored), ms(fetched - start).count(), ms(done - fetched).count(),
              ms(done - start).count());
  return 0;
}
