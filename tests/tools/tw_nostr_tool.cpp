// JSON-lines front of the Nostr primitives for the interop tests: one request per line on
// standard input ({"op": ..., ...}), one answer per line on standard output
// ({"ok": value} or {"error": text}).
#include <iostream>
#include <string>

#include "crypto/event.hpp"
#include "crypto/pow.hpp"
#include "nip59/gift_wrap.hpp"
#include "nip59/nip44.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

using namespace tw;

namespace {

// A missing or non-string "sk" throws out of at() or get(), while a key that does not parse comes
// back as an error Result; main answers both.
Result<KeyPair> key_of(const Json& req) {
  TW_TRY(Secret32 s, parse_secret_key(req.at("sk").get<std::string>()));
  return KeyPair::from_secret(s.data());
}

// Each row must be an array of strings: [["p","ab"],["t","x"]] gives two tags, [] gives none, and
// a number inside a row throws.
Tags tags_of(const Json& v) {
  Tags t;
  for (const auto& row : v) t.push_back(row.get<std::vector<std::string>>());
  return t;
}

// Operations are matched by name in turn and each branch returns its own answer. TW_TRY passes a
// failed step's error up to main, so the later steps of that branch do not run.
Result<Json> handle(const Json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "pubkey") {
    TW_TRY(KeyPair k, key_of(req));
    return Json(pubkey_hex(k));
  }
  if (op == "sign") {
    TW_TRY(KeyPair k, key_of(req));
    return event_to_value(sign_event(k, req.at("kind").get<uint64_t>(), tags_of(req.at("tags")),
                                     req.at("content").get<std::string>(), req.at("created_at").get<uint64_t>()));
  }
  if (op == "mine") {
    TW_TRY(KeyPair k, key_of(req));
    TW_TRY(PowResult r, sign_event_pow(k, req.at("kind").get<uint64_t>(), tags_of(req.at("tags")),
                                       req.at("content").get<std::string>(), req.at("created_at").get<uint64_t>(),
                                       req.at("bits").get<uint32_t>()));
    return event_to_value(r.event);
  }
  // The only success value is true; an event that fails the check is answered through "error", not
  // as {"ok": false}.
  if (op == "verify") {
    TW_TRY(Event ev, event_from_value(req.at("event")));
    TW_CHECK(verify_event(ev));
    return Json(true);
  }
  // Takes the event as a JSON string inside the request, so the text parser itself is exercised;
  // "verify" takes a nested object instead.
  if (op == "parse_event") {
    TW_TRY(Event ev, event_from_json(req.at("text").get<std::string>()));
    return event_to_value(ev);
  }
  if (op == "npub") {
    TW_TRY(std::string n, npub_encode(req.at("pubkey").get<std::string>()));
    return Json(n);
  }
  if (op == "nsec") {
    TW_TRY(Secret32 s, parse_secret_key(req.at("sk").get<std::string>()));
    return Json(nsec_encode(s));
  }
  if (op == "parse_secret") {
    TW_TRY(Secret32 s, parse_secret_key(req.at("text").get<std::string>()));
    return Json(hex_encode(s.view()));
  }
  // Both directions use one conversation key, derived from the own secret and the peer's public
  // key; NIP-44 gives the two parties the same key.
  if (op == "nip44_encrypt" || op == "nip44_decrypt") {
    TW_TRY(Secret32 s, parse_secret_key(req.at("sk").get<std::string>()));
    TW_TRY(Secret32 ck, nip44_conversation_key(s, req.at("peer").get<std::string>()));
    if (op == "nip44_encrypt") {
      TW_TRY(std::string p, nip44_encrypt(ck, req.at("plaintext").get<std::string>()));
      return Json(p);
    }
    TW_TRY(std::string p, nip44_decrypt(ck, req.at("payload").get<std::string>()));
    return Json(p);
  }
  if (op == "gift_wrap") {
    TW_TRY(KeyPair k, key_of(req));
    // Leaving "expiry" out means no expiry, but an explicit null counts as present and throws in
    // get().
    std::optional<uint64_t> expiry;
    if (req.contains("expiry")) expiry = req.at("expiry").get<uint64_t>();
    TW_TRY(Event w, gift_wrap(k, req.at("recipient").get<std::string>(), req.at("kind").get<uint64_t>(),
                              req.at("content").get<std::string>(), req.value("bits", 0u),
                              req.value("sender_tag", false), expiry));
    return event_to_value(w);
  }
  if (op == "gift_unwrap") {
    TW_TRY(KeyPair k, key_of(req));
    TW_TRY(Event w, event_from_value(req.at("wrap")));
    TW_TRY(UnwrappedRumor r, gift_unwrap(k, w));
    Json out = Json::object();
    out["sender"] = r.sender;
    out["kind"] = r.kind;
    out["content"] = r.content;
    // The key is present even without an expiration, as null.
    out["expiration"] = r.expiration ? Json(*r.expiration) : Json(nullptr);
    return out;
  }
  return errf("unknown op {}", op);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    Json out = Json::object();
    // Caught per line, so a malformed request costs one error answer and the loop goes on.
    try {
      auto req = parse_json(line);
      if (!req) {
        out["error"] = req.error();
      } else {
        auto r = handle(*req);
        if (r) out["ok"] = *r;
        else out["error"] = r.error();
      }
    } catch (const std::exception& e) {
      out["error"] = std::string("bad request: ") + e.what();
    }
    // Flushed per answer, since a client that waits for it before sending its next request would
    // otherwise hang on a buffered pipe.
    std::cout << dump_compact(out) << '\n' << std::flush;
  }
  // Failed requests do not change the exit status; they show only in their answers.
  return 0;
}
