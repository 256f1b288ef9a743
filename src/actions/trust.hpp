// The node's own trust score from its orders and trust events, and the listings of both
// tables. Demo rows count like real ones.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct TrustComponent {
  std::string label;
  double value = 0;
  double max = 0;
  std::string hint;
};

struct TrustSnapshot {
  int64_t score = 0;
  std::string level;
  std::vector<TrustComponent> components;
  std::string note;
};

OJson to_json(const TrustComponent& c);
OJson to_json(const TrustSnapshot& s);

// The five figures the score is made of.
struct TrustInputs {
  int64_t completed = 0;      // orders with status 'completed'
  double rating_avg = 0;      // average weight of 'rating' events
  int64_t verifications = 0;  // 'verification' events
  double stake = 0;           // sum of 'stake' weights
  int64_t disputes = 0;       // 'dispute_lost' events
};

TrustSnapshot trust_snapshot_from(const TrustInputs& in);
// Reads the inputs; any failing query fails the snapshot.
Result<TrustSnapshot> build_trust_snapshot(Db& db);

struct OrderView {
  std::string id, role, peer, title, price, currency, status;
  std::optional<std::string> deadline;
  std::string created_at;
  bool demo = false;
};
OJson to_json(const OrderView& o);

struct TrustEventView {
  std::string id, subject, kind;
  double weight = 0;
  std::string note;
  std::string created_at;
  bool demo = false;
};
OJson to_json(const TrustEventView& e);

// Newest first, at most 200 each.
Result<std::vector<OrderView>> list_orders(Db& db);
Result<std::vector<TrustEventView>> list_trust_events(Db& db);

}  // namespace tw
