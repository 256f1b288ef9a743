/*
 * Keeps the blob store's settings as one JSON meta row, with the secret key, the token and the
 * passwords inside URLs sealed together under a key derived from the identity secret. On saving, a
 * URL with a password goes whole into the seal while the record keeps its "***" form; on loading,
 * the seal is opened and the whole URL is put back where its shown form still equals the stored
 * one. An edit that must keep passwords starts from blob_config_to_edit, changes URLs through
 * blob_config_set_url and ends in save_blob_config. The descriptor and HTTP client helpers work
 * from the plain fields alone.
 */
#include "files/blob_config.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/aead.hpp"
#include "db/meta.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

// Part of the hash input for the sealing key: with another text here, everything already sealed
// would fail to open.
constexpr const char* kSecretsLabel = "tarnwick-blob-v1";
// Authenticated but not stored with the seal, so sealing and opening must both pass this same text
// or the tag check fails.
constexpr const char* kSecretsAad = "blob:v1";

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The URLs of a store whose user information is sealed, never stored as written.
struct BlobUrlMember {
  // Also the key in Secrets::urls inside the sealed text, so renaming one would orphan the URLs
  // already sealed under it.
  const char* name;
  std::string BlobConfig::*field;
};
// The loops that hide, seal, restore and check URLs run over this table. A new URL setting has to
// be added here, or its password would be saved in the clear, and to blob_url_in_use, or a hidden
// one would go unnoticed.
constexpr BlobUrlMember kBlobUrlMembers[] = {{"endpoint", &BlobConfig::endpoint},
                                             {"base", &BlobConfig::base},
                                             {"api", &BlobConfig::api},
                                             {"gateway", &BlobConfig::gateway},
                                             {"proxy", &BlobConfig::proxy}};

// The shown form older saves wrote: everything from "://" to the last "@" hidden, so a record
// sealed then still finds its URLs.
std::string blob_url_shown_to_last_at(std::string_view url) {
  const std::size_t mark = url.find("://");
  const std::size_t from = mark == std::string_view::npos ? 0 : mark + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  const std::string_view info = url.substr(from, at - from);
  const std::size_t colon = info.find(':');
  std::string out(url.substr(0, from));
  out += colon == std::string_view::npos ? std::string("***") : std::string(info.substr(0, colon)) + ":***";
  out += url.substr(at);
  return out;
}

// The URL members that show a password hidden ("user:***@"): each stands for one sealed with
// the secrets, or for none.
std::vector<std::string> hidden_url_members(const BlobConfig& c) {
  std::vector<std::string> names;
  for (const auto& m : kBlobUrlMembers)
    if (url_userinfo_is_hidden(c.*m.field)) names.emplace_back(m.name);
  return names;
}

// The sealed secrets do not open under this key: what to enter again, by setting.
Error secrets_sealed_elsewhere(const BlobConfig& c) {
  std::string what;
  // Builds a list such as "endpoint, proxy"; when it stays empty the message asks for the key or
  // token alone.
  for (const auto& name : hidden_url_members(c)) what += (what.empty() ? "" : ", ") + name;
  return errf(
      "секреты хранилища запечатаны другим ключом и этим ключом узла не открываются (ключ сменился?) — введите "
      "заново {}секретный ключ или токен, если они были заданы",
      what.empty() ? std::string() : "адреса с паролем (" + what + ") и ");
}

// The sealed secrets of a stored record; empty ones when it has none.
Result<Secrets> open_blob_secrets(const BlobConfig& config, const Secret32& identity_secret) {
  if (config.secret_enc.empty()) return Secrets();
  TW_TRY(Bytes nonce, base64_decode(config.secret_nonce));
  TW_TRY(Bytes sealed, base64_decode(config.secret_enc));
  if (nonce.size() != kAeadNonceBytes)
    return errf("secretNonce: нужно {} байта, получено {}", kAeadNonceBytes, nonce.size());
  // Anything shorter than the tag cannot be a seal, and this test also keeps the subtraction below
  // from wrapping round to a huge size.
  if (sealed.size() < kAeadTagBytes) return secrets_sealed_elsewhere(config);
  Secret32 key = blob_secrets_key(identity_secret);
  std::string plain(sealed.size() - kAeadTagBytes, '\0');
  // A failed tag check cannot tell a changed key from altered data, so both are reported as a
  // changed key.
  if (!aead_open_to(reinterpret_cast<uint8_t*>(plain.data()), key.data(), nonce.data(), as_bytes(kSecretsAad),
                    sealed))
    return secrets_sealed_elsewhere(config);
  auto secrets = secrets_from_text(plain);
  // Wiped before the result is looked at, so the decrypted text is cleared whether or not it
  // parsed.
  secure_zero(plain.data(), plain.size());
  if (!secrets) return errf("секреты хранилища: {}", secrets.error());
  return std::move(*secrets);
}

}  // namespace

Secrets::~Secrets() {
  secure_zero(secret_key.data(), secret_key.size());
  secure_zero(token.data(), token.size());
  for (auto& [name, url] : urls) secure_zero(url.data(), url.size());
}

BlobConfig default_blob_config() { return BlobConfig{}; }

// Writes the URLs just as the record holds them: a caller with whole URLs must first swap in their
// hidden form, as save_blob_config does.
std::string blob_config_to_text(const BlobConfig& c) {
  OJson o = OJson::object();
  o["kind"] = c.kind;
  o["dir"] = c.dir;
  o["endpoint"] = c.endpoint;
  o["region"] = c.region;
  o["bucket"] = c.bucket;
  o["prefix"] = c.prefix;
  o["base"] = c.base;
  o["pathStyle"] = c.path_style;
  o["api"] = c.api;
  o["gateway"] = c.gateway;
  o["pin"] = c.pin;
  o["presign"] = c.presign;
  o["presignSecs"] = c.presign_secs;
  o["accessKey"] = c.access_key;
  o["proxy"] = c.proxy;
  o["secretNonce"] = c.secret_nonce;
  o["secretEnc"] = c.secret_enc;
  return dump_compact(o);
}

// Starts from the defaults, so a member missing from the text keeps its default, while one of the
// wrong type turns good false and rejects the whole record instead of giving a half-read one.
std::optional<BlobConfig> blob_config_from_text(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  BlobConfig c = default_blob_config();
  bool good = true;
  auto text_member = [&](const char* name, std::string& out) {
    auto it = doc->find(name);
    if (it == doc->end()) return;
    if (!it->is_string()) good = false;
    else out = it->get<std::string>();
  };
  auto bool_member = [&](const char* name, bool& out) {
    auto it = doc->find(name);
    if (it == doc->end()) return;
    if (!it->is_boolean()) good = false;
    else out = it->get<bool>();
  };
  text_member("kind", c.kind);
  text_member("dir", c.dir);
  text_member("endpoint", c.endpoint);
  text_member("region", c.region);
  text_member("bucket", c.bucket);
  text_member("prefix", c.prefix);
  text_member("base", c.base);
  bool_member("pathStyle", c.path_style);
  text_member("api", c.api);
  text_member("gateway", c.gateway);
  bool_member("pin", c.pin);
  bool_member("presign", c.presign);
  if (auto it = doc->find("presignSecs"); it != doc->end()) {
    // Refuses a negative or fractional number, such as -5 or 1.5, instead of converting it.
    if (it->is_number_unsigned()) c.presign_secs = it->get<uint64_t>();
    else good = false;
  }
  text_member("accessKey", c.access_key);
  text_member("proxy", c.proxy);
  text_member("secretNonce", c.secret_nonce);
  text_member("secretEnc", c.secret_enc);
  if (!good) return std::nullopt;
  return c;
}

// save_blob_config compares this text to see whether the secrets changed, so equal secrets must
// give equal text; urls is a std::map and comes out sorted by name.
std::string secrets_to_text(const Secrets& s) {
  OJson o = OJson::object();
  o["secretKey"] = s.secret_key;
  o["token"] = s.token;
  if (!s.urls.empty()) {
    OJson urls = OJson::object();
    for (const auto& [name, url] : s.urls) urls[name] = url;
    o["urls"] = std::move(urls);
  }
  return dump_compact(o);
}

Result<Secrets> secrets_from_text(std::string_view text) {
  TW_TRY(Json doc, parse_json(text));
  TW_TRY(const Json* obj, as_object(doc, "struct Secrets"));
  Fields f{*obj};
  Secrets s;
  TW_TRY(auto sk, f.opt_str("secretKey"));
  TW_TRY(auto tok, f.opt_str("token"));
  if (sk) s.secret_key = std::move(*sk);
  if (tok) s.token = std::move(*tok);
  // Held back instead of returned at once, so the wipe below still runs over the parsed document
  // when urls is malformed.
  Status urls_read = ok_status();
  if (auto it = obj->find("urls"); it != obj->end()) {
    if (!it->is_object()) urls_read = err("urls: нужен объект");
    else
      for (auto& [name, url] : it->items()) {
        if (!url.is_string()) {
          urls_read = errf("urls.{}: нужна строка", name);
          break;
        }
        s.urls[name] = url.get<std::string>();
      }
  }
  // Passed to itself because a lambda cannot call itself by name. Strings are taken by reference,
  // so the document's own buffers are cleared and not copies of them.
  auto wipe = [](Json& v, auto& self) -> void {
    if (v.is_string()) {
      auto& t = v.get_ref<std::string&>();
      secure_zero(t.data(), t.size());
    } else if (v.is_object()) {
      for (auto& member : v) self(member, self);
    }
  };
  wipe(doc, wipe);
  if (!urls_read) return Error{std::move(urls_read).error()};
  return s;
}

// SHA-256 over the 32 secret bytes followed by the label: the same identity gives the same key
// each time, so the key itself need not be stored.
Secret32 blob_secrets_key(const Secret32& identity_secret) {
  std::string input(reinterpret_cast<const char*>(identity_secret.data()), 32);
  input += kSecretsLabel;
  Digest32 d = sha256(as_bytes(input));
  secure_zero(input.data(), input.size());
  Secret32 key(d.data());
  secure_zero(d.data(), d.size());
  return key;
}

std::optional<BlobConfig> read_blob_config(Db& db) {
  auto text = meta_get(db, kBlobStoreKey);
  if (!text) return std::nullopt;
  return blob_config_from_text(*text);
}

namespace {

using Loaded = std::optional<std::pair<BlobConfig, Secrets>>;

// The stored record with its secrets opened and its sealed URLs put back; a URL shown hidden
// that none stands for stays as stored.
Result<Loaded> open_blob_config(Db& db, const Secret32& identity_secret) {
  auto config = read_blob_config(db);
  if (!config) return Loaded();
  TW_TRY(Secrets secrets, open_blob_secrets(*config, identity_secret));
  // A sealed URL stands for the stored one only while that is still its shown form: a URL
  // changed since (by a program that does not seal) is taken as stored.
  for (const auto& m : kBlobUrlMembers) {
    auto it = secrets.urls.find(m.name);
    if (it == secrets.urls.end()) continue;
    const std::string& stored = (*config).*m.field;
    if (hide_url_userinfo(it->second) == stored || blob_url_shown_to_last_at(it->second) == stored)
      (*config).*m.field = it->second;
  }
  return Loaded(std::pair<BlobConfig, Secrets>(std::move(*config), std::move(secrets)));
}

Error url_password_unopened(std::string_view member, std::string_view shown) {
  return errf(
      "{}: пароль в адресе «{}» не открывается этим ключом узла (запечатан другим или не сохранён) — введите "
      "адрес с паролем заново",
      member, hide_url_userinfo(shown));
}

// Whether the store of this kind reaches `member`.
bool blob_url_in_use(const BlobConfig& c, std::string_view member) {
  // A local store is reached without any URL, so even a hidden proxy password does not stop it
  // from opening.
  if (c.kind == "local") return false;
  if (member == "proxy") return true;
  if (c.kind == "s3") return member == "endpoint";
  if (c.kind == "http") return member == "base";
  if (c.kind == "ipfs") return member == "api" || member == "gateway";
  return false;
}

}  // namespace

// Stops at the first such URL in table order, so with several hidden passwords the caller hears of
// one at a time.
Status blob_config_urls_whole(const BlobConfig& c) {
  for (const auto& m : kBlobUrlMembers)
    if (blob_url_in_use(c, m.name) && url_userinfo_is_hidden(c.*m.field)) return url_password_unopened(m.name, c.*m.field);
  return ok_status();
}

// The strict reading of the record: a seal that does not open is an error here, where
// blob_config_to_edit falls back to the record as stored.
Result<std::optional<std::pair<BlobConfig, Secrets>>> load_blob_config(Db& db, const Secret32& identity_secret) {
  TW_TRY(Loaded loaded, open_blob_config(db, identity_secret));
  if (loaded) TW_CHECK(blob_config_urls_whole(loaded->first));
  return loaded;
}

bool blob_config_has_sealed_urls(const BlobConfig& stored) {
  if (stored.secret_enc.empty()) return false;
  return std::any_of(std::begin(kBlobUrlMembers), std::end(kBlobUrlMembers), [&](const BlobUrlMember& m) {
    const std::string& url = stored.*m.field;
    // True only for a URL that has user information and that hiding leaves unchanged. One without
    // user information fails the first test, one with its password in full the second.
    return url_without_userinfo(url) != url && hide_url_userinfo(url) == url;
  });
}

BlobConfig blob_config_to_edit(Db& db, const Secret32& identity_secret) {
  // A failure to open is dropped, and the record then comes back with its URLs still hidden, so
  // its settings can be corrected under a new key.
  if (auto loaded = open_blob_config(db, identity_secret); loaded && *loaded) return std::move((*loaded)->first);
  return read_blob_config(db).value_or(default_blob_config());
}

// The member is assigned only after every check has passed, so a refused change leaves the record
// as it was.
Status blob_config_set_url(BlobConfig& edit, std::string_view member, std::string_view given) {
  for (const auto& m : kBlobUrlMembers) {
    if (member != m.name) continue;
    std::string& current = edit.*m.field;
    // The current one shown hidden: its password is not at hand to give back.
    if (url_userinfo_is_hidden(given) && url_userinfo_is_hidden(current) &&
        trim_ws(hide_url_userinfo(given)) == trim_ws(current))
      return url_password_unopened(member, current);
    // Resolved first and checked after: the check has to see the URL that will be kept, not the
    // "***" form that may have been given.
    auto url = url_given_back(given, {current});
    if (!url) return errf("{}: {}", member, url.error());
    if (auto plain = url_userinfo_check(*url); !plain) return errf("{}: {}", member, plain.error());
    current = std::move(*url);
    return ok_status();
  }
  return errf("{}: не адрес хранилища", member);
}

bool blob_config_has_secrets(Db& db) {
  auto stored = read_blob_config(db);
  return stored && !stored->secret_enc.empty();
}

// Works in four steps: gather the key and token to keep or replace, move URLs with passwords into
// the secrets, compare the result with what was sealed before, then seal anew, clear the seal or
// leave it alone. The row is written last, so a refusal or a failed encryption leaves the stored
// record untouched.
Status save_blob_config(Db& db, const Secret32& identity_secret, BlobConfig config, std::string_view secret_key,
                        std::string_view token) {
  // A URL shown hidden keeps standing for its password only while the stored seal is kept as it
  // is; a new seal (or none) would leave it standing for nothing.
  Status shown_forms_refused = ok_status();
  // Only noted here: whether a hidden URL is an error depends on the comparison further down.
  for (const auto& m : kBlobUrlMembers)
    if (url_userinfo_is_hidden(config.*m.field)) {
      shown_forms_refused = url_password_unopened(m.name, config.*m.field);
      break;
    }
  Secrets next;
  std::string kept_plain;  // the sealed text already stored, when it could be opened
  if (!secret_key.empty() || !token.empty()) {
    // Both are replaced together and the old seal is not opened: a new key given with an empty
    // token drops the stored token.
    next.secret_key = std::string(secret_key);
    next.token = std::string(token);
  } else if (!config.secret_enc.empty()) {
    auto kept = open_blob_secrets(config, identity_secret);
    if (kept) {
      next.secret_key = kept->secret_key;
      next.token = kept->token;
      // Rewritten by secrets_to_text, so the comparison below sets two texts from the same writer
      // side by side and differences in layout do not count.
      kept_plain = secrets_to_text(*kept);
    } else {
      // Sealed under another key: kept as it is while there is nothing new to seal; new URL
      // passwords are sealed anew, once every hidden one has been given again.
      const bool userinfo = std::any_of(std::begin(kBlobUrlMembers), std::end(kBlobUrlMembers), [&](const auto& m) {
        return hide_url_userinfo(config.*m.field) != config.*m.field;
      });
      // Must return before the steps below: they would find no secrets to seal and clear a seal
      // that its own key could still open.
      if (!userinfo) return meta_set(db, kBlobStoreKey, blob_config_to_text(config));
    }
  }
  for (const auto& m : kBlobUrlMembers) {
    std::string& url = config.*m.field;
    std::string shown = hide_url_userinfo(url);
    if (shown == url) continue;
    next.urls[m.name] = url;
    // The old buffer is wiped before the shown form moves in, since assignment could release it
    // with the password still inside.
    secure_zero_string(url);
    url = std::move(shown);
  }
  std::string plain = secrets_to_text(next);
  // kept_plain is empty when no old seal was opened. If the seal held key "K" and nothing was
  // changed, the texts match, a hidden URL is tolerated, and the nonce and ciphertext stay as they
  // are.
  if (kept_plain.empty() || plain != kept_plain) {
    if (!shown_forms_refused) {
      secure_zero_string(plain);
      secure_zero_string(kept_plain);
      return shown_forms_refused;
    }
  }
  // Both fields go together, as an empty secretEnc is what marks a record without secrets.
  if (next.secret_key.empty() && next.token.empty() && next.urls.empty()) {
    config.secret_nonce.clear();
    config.secret_enc.clear();
  } else if (kept_plain.empty() || plain != kept_plain) {
    Secret32 key = blob_secrets_key(identity_secret);
    uint8_t nonce[kAeadNonceBytes];
    // Drawn afresh for each seal: the key is the same every time, and repeating a nonce under one
    // key would break the encryption.
    random_bytes(nonce, sizeof nonce);
    Bytes sealed(plain.size() + kAeadTagBytes);
    const bool sealed_ok = aead_seal_to(sealed.data(), key.data(), nonce, as_bytes(kSecretsAad), as_bytes(plain));
    if (!sealed_ok) {
      secure_zero_string(plain);
      secure_zero_string(kept_plain);
      return err("шифрование секретов хранилища: encryption failed");
    }
    config.secret_nonce = base64_encode(ByteView(nonce, sizeof nonce));
    config.secret_enc = base64_encode(sealed);
  }
  secure_zero_string(plain);
  secure_zero_string(kept_plain);
  return meta_set(db, kBlobStoreKey, blob_config_to_text(config));
}

// Copies just the fields the kind uses, so settings left over from another kind stay out of the
// descriptor; an unknown kind yields its name and the descriptor's defaults.
StoreDescriptor store_descriptor_of(const BlobConfig& c) {
  StoreDescriptor d;
  d.kind = c.kind;
  if (c.kind == "local") {
    d.dir = c.dir;
  } else if (c.kind == "s3") {
    d.endpoint = c.endpoint;
    d.bucket = c.bucket;
    d.prefix = c.prefix;
    d.region = c.region;
    d.path_style = c.path_style;
  } else if (c.kind == "http") {
    d.base = strip_trailing_slashes(c.base);
  } else if (c.kind == "ipfs") {
    d.api = c.api;
    d.gateway = c.gateway;
    d.pin = c.pin;
  }
  return d;
}

Json serialize_store_descriptor(const StoreDescriptor& d) {
  return to_generic(store_descriptor_to_json(shown_store_descriptor(d)));
}

net::HttpRequest HttpAgent::request(std::string method, std::string url) const {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.proxy = proxy;
  r.timeout = timeout;
  // Connecting gets at most 30 s of the total: a timeout of 120000 ms gives 30000, one of 5000
  // gives 5000.
  r.connect_timeout = std::min(timeout, std::chrono::milliseconds(30000));
  return r;
}

Result<HttpAgent> http_agent(const std::string& proxy) {
  HttpAgent a;
  std::string_view p = trim_ws(proxy);
  // A proxy of blanks alone counts as none and leaves a.proxy unset.
  if (!p.empty()) {
    std::string trimmed(p);
    if (auto ok = net::check_proxy_url(trimmed); !ok) return errf("прокси {}: {}", hide_url_userinfo(proxy), ok.error());
    a.proxy = std::move(trimmed);
  }
  return a;
}

}  // namespace tw
