#include "files/blob_config.hpp"

#include <cstring>
#include <vector>

#include "crypto/aead.hpp"
#include "db/meta.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

constexpr const char* kSecretsLabel = "tarnwick-blob-v1";
constexpr const char* kSecretsAad = "blob:v1";

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Secrets::~Secrets() {
  secure_zero(secret_key.data(), secret_key.size());
  secure_zero(token.data(), token.size());
}

BlobConfig default_blob_config() { return BlobConfig{}; }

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

std::string secrets_to_text(const Secrets& s) {
  OJson o = OJson::object();
  o["secretKey"] = s.secret_key;
  o["token"] = s.token;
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
  for (auto& member : doc)
    if (member.is_string()) {
      auto& t = member.get_ref<std::string&>();
      secure_zero(t.data(), t.size());
    }
  return s;
}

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

Result<std::optional<std::pair<BlobConfig, Secrets>>> load_blob_config(Db& db, const Secret32& identity_secret) {
  using Out = std::optional<std::pair<BlobConfig, Secrets>>;
  auto config = read_blob_config(db);
  if (!config) return Out();
  if (config->secret_enc.empty()) return Out(std::pair<BlobConfig, Secrets>(std::move(*config), Secrets()));
  TW_TRY(Bytes nonce, base64_decode(config->secret_nonce));
  TW_TRY(Bytes sealed, base64_decode(config->secret_enc));
  if (nonce.size() != kAeadNonceBytes)
    return errf("secretNonce: нужно {} байта, получено {}", kAeadNonceBytes,
                nonce.size());
  if (sealed.size() < kAeadTagBytes) return err("не удалось расшифровать секреты хранилища (пароль не тот?)");
  Secret32 key = blob_secrets_key(identity_secret);
  std::string plain(sealed.size() - kAeadTagBytes, '\0');
  if (!aead_open_to(reinterpret_cast<uint8_t*>(plain.data()), key.data(), nonce.data(), as_bytes(kSecretsAad),
                    sealed))
    return err("не удалось расшифровать секреты хранилища (пароль не тот?)");
  auto secrets = secrets_from_text(plain);
  secure_zero(plain.data(), plain.size());
  if (!secrets) return errf("секреты хранилища: {}", secrets.error());
  return Out(std::pair<BlobConfig, Secrets>(std::move(*config), std::move(*secrets)));
}

Status save_blob_config(Db& db, const Secret32& identity_secret, BlobConfig config, std::string_view secret_key,
                        std::string_view token) {
  if (!secret_key.empty() || !token.empty()) {
    std::string plain = secrets_to_text(Secrets(std::string(secret_key), std::string(token)));
    Secret32 key = blob_secrets_key(identity_secret);
    uint8_t nonce[kAeadNonceBytes];
    random_bytes(nonce, sizeof nonce);
    Bytes sealed(plain.size() + kAeadTagBytes);
    const bool sealed_ok = aead_seal_to(sealed.data(), key.data(), nonce, as_bytes(kSecretsAad), as_bytes(plain));
    secure_zero(plain.data(), plain.size());
    if (!sealed_ok) return err("шифрование секретов хранилища: encryption failed");
    config.secret_nonce = base64_encode(ByteView(nonce, sizeof nonce));
    config.secret_enc = base64_encode(sealed);
  }
  return meta_set(db, kBlobStoreKey, blob_config_to_text(config));
}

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
  r.connect_timeout = std::min(timeout, std::chrono::milliseconds(30000));
  return r;
}

Result<HttpAgent> http_agent(const std::string& proxy) {
  HttpAgent a;
  std::string_view p = trim_ws(proxy);
  if (!p.empty()) {
    std::string trimmed(p);
    if (auto ok = net::check_proxy_url(trimmed); !ok) return errf("прокси {}: {}", hide_url_userinfo(proxy), ok.error());
    a.proxy = std::move(trimmed);
  }
  return a;
}

}  // namespace tw
