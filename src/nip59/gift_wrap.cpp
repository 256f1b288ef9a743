/*
 * Builds and opens three-layer private messages. gift_wrap encrypts a JSON rumor to the recipient
 * under the sender's key as a kind 13 seal, then encrypts the signed seal under a fresh one-time
 * key as the kind 1059 event, so the sender's key shows on the outside only in the optional sender
 * tag. gift_unwrap goes the other way and checks the kind and signature of each layer before
 * decrypting its content. The gift_wrap_* variants only fix the kind, and for requests and grants
 * also the absence of an expiry.
 */
#include "nip59/gift_wrap.hpp"

#include <openssl/sha.h>

#include "crypto/pow.hpp"
#include "nip59/nip44.hpp"
#include "util/json.hpp"
#include "util/num.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

constexpr uint64_t kWrapWindow = 172800;  // two days

Json tags_value(const Tags& tags) {
  Json a = Json::array();
  for (const auto& t : tags) a.push_back(Json(t));
  return a;
}

}  // namespace

// gift_wrap puts the result in both the rumor and the outer event. The time is written as a
// decimal string, which gift_unwrap reads back with parse_u64.
Tags expiration_tags(std::optional<uint64_t> expiry) {
  if (!expiry) return {};
  return {{"expiration", std::to_string(*expiry)}};
}

// Naming the wrap's key, recipient and time ties the signature to one wrap: a change in any of
// them gives another hash.
std::string private_relay_auth_text(std::string_view wrap_pubkey, std::string_view recipient,
                                    uint64_t wrap_created_at) {
  return fmt::format("rivuvuve-dodizud-izuza-zave-v1\n{}\n{}\n{}", wrap_pubkey, recipient, wrap_created_at);
}

std::vector<std::string> private_relay_auth_tag(const KeyPair& sender, std::string_view wrap_pubkey,
                                                std::string_view recipient, uint64_t wrap_created_at) {
  std::string text = private_relay_auth_text(wrap_pubkey, recipient, wrap_created_at);
  uint8_t md[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  auto sig = schnorr_sign(sender, md);
  return {"vezadido-diva", pubkey_hex(sender), hex_encode(sig)};
}

Result<Event> gift_wrap(const KeyPair& sender, std::string_view recipient, uint64_t kind, std::string_view content,
                        uint32_t bits, bool sender_tag, std::optional<uint64_t> expiry) {
  const std::string sender_pk = pubkey_hex(sender);
  int64_t now_s = unix_now();
  // A clock before 1970 counts as 0 instead of wrapping to a huge unsigned time.
  const uint64_t now = now_s < 0 ? 0 : static_cast<uint64_t>(now_s);

  // The rumor has no signature of its own; its authorship rests on the seal around it.
  Json rumor = Json::object();
  rumor["kind"] = kind;
  rumor["pubkey"] = sender_pk;
  rumor["created_at"] = now;
  rumor["tags"] = tags_value(expiration_tags(expiry));
  rumor["content"] = std::string(content);
  std::string rumor_text = dump_compact(rumor);

  TW_TRY(Secret32 seal_ck, nip44_conversation_key(sender.secret(), recipient));
  TW_TRY(std::string seal_payload, nip44_encrypt(seal_ck, rumor_text));
  secure_zero(rumor_text.data(), rumor_text.size());
  Event seal = sign_event(sender, 13, {}, std::move(seal_payload), now);
  std::string seal_text = event_to_json(seal);

  // A new key for each wrap; random bytes that form no valid secret end in an error, not a retry.
  Secret32 one_time;
  random_bytes(one_time.data(), 32);
  auto wrap_keys = KeyPair::from_secret(one_time.data());
  if (!wrap_keys) return err("не удалось сгенерировать одноразовый ключ");
  TW_TRY(Secret32 wrap_ck, nip44_conversation_key(one_time, recipient));
  TW_TRY(std::string wrap_payload, nip44_encrypt(wrap_ck, seal_text));

  uint32_t r = 0;
  random_bytes(&r, sizeof r);
  // Backdates the outer event by 0 to 172799 seconds: r = 172805 gives back = 5. The true time
  // stays in the encrypted seal and rumor.
  uint64_t back = r % kWrapWindow;
  uint64_t created_at = now >= back ? now - back : 0;

  Tags tags{{"p", std::string(recipient)}};
  for (auto& t : expiration_tags(expiry)) tags.push_back(std::move(t));
  // The tag signs the one-time key and the backdated time, so both must be settled by now, and the
  // event below must carry the same created_at.
  if (sender_tag) tags.push_back(private_relay_auth_tag(sender, pubkey_hex(*wrap_keys), recipient, created_at));

  TW_TRY(PowResult mined, sign_event_pow(*wrap_keys, 1059, std::move(tags), std::move(wrap_payload), created_at, bits));
  return std::move(mined.event);
}

Result<Event> gift_wrap_chat(const KeyPair& sender, std::string_view recipient, std::string_view content,
                             uint32_t bits, bool sender_tag, uint64_t expiry) {
  return gift_wrap(sender, recipient, 14, content, bits, sender_tag, expiry);
}
Result<Event> gift_wrap_request(const KeyPair& sender, std::string_view recipient, std::string_view content,
                                uint32_t bits, bool sender_tag) {
  return gift_wrap(sender, recipient, 30079, content, bits, sender_tag, std::nullopt);
}
Result<Event> gift_wrap_grant(const KeyPair& sender, std::string_view recipient, std::string_view content,
                              uint32_t bits, bool sender_tag) {
  return gift_wrap(sender, recipient, 30080, content, bits, sender_tag, std::nullopt);
}

Result<UnwrappedRumor> gift_unwrap(const KeyPair& own, const Event& wrap) {
  if (wrap.kind != 1059) return err("это не gift wrap (kind 1059)");
  TW_CHECK(verify_event(wrap));
  TW_TRY(Secret32 wrap_ck, nip44_conversation_key(own.secret(), wrap.pubkey));
  TW_TRY(std::string seal_text, nip44_decrypt(wrap_ck, wrap.content));
  auto seal = event_from_json(seal_text);
  if (!seal) return errf("seal: {}", seal.error());
  if (seal->kind != 13) return err("внутри gift wrap не seal (kind 13)");
  TW_CHECK(verify_event(*seal));
  TW_TRY(Secret32 seal_ck, nip44_conversation_key(own.secret(), seal->pubkey));
  TW_TRY(std::string rumor_text, nip44_decrypt(seal_ck, seal->content));
  auto parsed = parse_json(rumor_text);
  // Wiped before the parse result is examined, so the malformed case is covered too.
  secure_zero(rumor_text.data(), rumor_text.size());
  if (!parsed) return errf("rumor: {}", parsed.error());
  const Json& rumor = *parsed;
  if (!rumor.is_object()) return err("rumor: нет kind");
  auto kind = rumor.find("kind");
  // Negative and fractional numbers fail this test, which makes the get<uint64_t> below exact.
  if (kind == rumor.end() || !kind->is_number_unsigned()) return err("rumor: нет kind");
  auto content = rumor.find("content");
  if (content == rumor.end() || !content->is_string()) return err("rumor: нет content");

  UnwrappedRumor out;
  auto tags = rumor.find("tags");
  if (tags != rumor.end() && tags->is_array()) {
    for (const auto& t : *tags) {
      if (!t.is_array() || t.size() < 2 || !t[0].is_string() || t[0].get_ref<const std::string&>() != "expiration" ||
          !t[1].is_string())
        continue;
      // The first expiration that parses wins; an unparsable one is passed over, leaving the field
      // unset if none is left.
      if (auto v = parse_u64(t[1].get_ref<const std::string&>())) {
        out.expiration = *v;
        break;
      }
    }
  }
  auto pk = rumor.find("pubkey");
  if (pk != rumor.end() && pk->is_string() && pk->get_ref<const std::string&>() != seal->pubkey)
    return err("rumor: pubkey не совпадает с подписью seal");
  // The sender is taken from the seal, whose signature was verified above, not from the rumor's
  // own claim.
  out.sender = seal->pubkey;
  out.kind = kind->get<uint64_t>();
  out.content = content->get<std::string>();
  return out;
}

}  // namespace tw
