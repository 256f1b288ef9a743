// What the exchange and relay command tests arrange on a desktop node before the command they
// run: a pending access request with a saved pack, and a rating whose reveal is due.
#pragma once
#include <stdexcept>
#include <string>

#include "cards/ratings.hpp"
#include "crypto/event.hpp"
#include "exchange/access_requests.hpp"
#include "keystore/keystore.hpp"
#include "node_fixture.hpp"
#include "pack/ops.hpp"
#include "ratings/commit_reveal.hpp"
#include "util/time.hpp"

namespace twtest {

// A pending request `id` from some employer and a pack saved under the key `password` opens:
// what an approval needs.
inline void arrange_pending_request(DesktopNode& n, const std::string& password, const std::string& id) {
  tw::RequestPayload p;
  p.id = id;
  p.employer = tw::pubkey_hex(tw::KeyPair::generate());
  p.scope = {"summary"};
  p.createdAt = tw::unix_now();
  p.expiresAt = tw::unix_now() + 3600;
  tw::Event wrap;
  wrap.id = std::string(64, '7');
  wrap.pubkey = std::string(64, 'a');
  wrap.kind = 1059;
  wrap.tags = {{"p", std::string(64, 'b')}};
  auto db = n.state->db.lock();
  auto keys = tw::keystore_open(n.state->data_dir, password);
  if (!db || !keys || !tw::upsert_access_request(**db, wrap, p, "pending") ||
      !tw::save_pack(**db, n.state->data_dir, keys->secret(), {{"summary", "Иван"}}))
    throw std::runtime_error("request or pack");
}

// A rating whose reveal is due; no arguments are needed.
inline tw::Json due_rating_to_reveal(DesktopNode& n) {
  tw::PendingRow row;
  row.subject = std::string(64, 'd');
  row.salt = tw::new_rating_salt();
  row.rating = 4;
  row.commitment = tw::rating_commitment(row.salt, row.order_ref, row.subject, row.rating);
  row.reveal_after = tw::unix_now() - 60;
  row.created_at = tw::unix_now() - 120;
  auto db = n.state->db.lock();
  if (!db || !tw::store_pending_rating(**db, row)) throw std::runtime_error("pending rating");
  return tw::Json::object();
}

}  // namespace twtest
