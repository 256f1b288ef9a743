// Configuration of the blob store: the meta row "blob_store", its sealed secrets, the public
// store descriptor and the HTTP client set-up shared by the network stores.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "files/store_descriptor.hpp"
#include "net/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kBlobStoreKey = "blob_store";

inline void secure_zero_string(std::string& s) { secure_zero(s.data(), s.size()); }

struct BlobConfig {
  std::string kind = "local";
  std::string dir;
  std::string endpoint;
  std::string region = "us-east-1";
  std::string bucket;
  std::string prefix = "tarnwick-chunks/";
  std::string base;
  bool path_style = true;
  std::string api;
  std::string gateway;
  bool pin = true;
  bool presign = false;
  uint64_t presign_secs = 604800;
  std::string access_key;
  std::string proxy;
  std::string secret_nonce;
  std::string secret_enc;
};

// The opened secrets; zeroed when released. `urls`: the store's URLs that carry user
// information, whole, by member name ("endpoint", "base", "api", "gateway", "proxy"); the
// stored record holds them as shown ("user:***@").
struct Secrets {
  std::string secret_key;
  std::string token;
  std::map<std::string, std::string> urls;
  Secrets() = default;
  Secrets(std::string s, std::string t) : secret_key(std::move(s)), token(std::move(t)) {}
  Secrets(const Secrets&) = default;
  Secrets(Secrets&&) = default;
  Secrets& operator=(const Secrets&) = default;
  Secrets& operator=(Secrets&&) = default;
  ~Secrets();
};


BlobConfig default_blob_config();
// Compact JSON, the 17 members in their fixed order.
std::string blob_config_to_text(const BlobConfig& c);
// The stored form; none for anything unreadable (duplicate member, wrong type, trailing text).
std::optional<BlobConfig> blob_config_from_text(std::string_view text);
// Compact {"secretKey","token"}, then "urls" when there are any; the reader's error is the
// JSON parser's message.
std::string secrets_to_text(const Secrets& s);
Result<Secrets> secrets_from_text(std::string_view text);

Secret32 blob_secrets_key(const Secret32& identity_secret);

// The stored record as it stands: URLs whose user information is sealed as shown ("user:***@").
std::optional<BlobConfig> read_blob_config(Db& db);
// None when nothing readable is stored. The URLs come back whole: a sealed URL replaces the
// stored one it belongs to (a record written before URLs were sealed keeps its URLs as stored).
// Secrets sealed under another key fail it, naming what to enter again, and so does a URL the
// store reaches that still shows its password hidden (blob_config_urls_whole).
Result<std::optional<std::pair<BlobConfig, Secrets>>> load_blob_config(Db& db, const Secret32& identity_secret);
// Refuses a record whose store (by its kind: the proxy, and the endpoint, base, or api and
// gateway) would be reached with a URL shown with its password hidden ("user:***@"), naming the
// setting: "***" is never sent as a password.
Status blob_config_urls_whole(const BlobConfig& c);
// Whether a URL of the stored record stands for one sealed with the secrets (it shows its user
// information hidden): a program without the identity cannot use it as it was given.
bool blob_config_has_sealed_urls(const BlobConfig& stored);
// The record a change of the settings starts from: the stored one with its URLs whole, or as
// stored where its secrets do not open under this key (or none was sealed for one); the
// defaults when there is none.
BlobConfig blob_config_to_edit(Db& db, const Secret32& identity_secret);
// A change of one URL of that record ("endpoint", "base", "api", "gateway" or "proxy") to
// `given`: a URL shown with its password hidden keeps the current one when that is shown so
// and is refused otherwise (url_given_back), and when the current one is itself shown hidden
// (its password did not open); user information that parsers read differently is refused
// (url_userinfo_check). The reason starts with the member's name.
Status blob_config_set_url(BlobConfig& edit, std::string_view member, std::string_view given);
// Whether the stored record seals secrets: a key, a token or the passwords of its URLs.
bool blob_config_has_secrets(Db& db);
// Upserts the whole record. New secrets replace the sealed key and token when either text is
// non-empty, else the sealed ones are kept. The user information of the URLs (`config` holds
// them whole) is sealed with them, and the record keeps each URL as shown ("user:***@").
// Secrets sealed under another key are kept as they are while nothing new is to be sealed.
// A URL of `config` still shown hidden is refused, naming it, whenever the stored seal would
// not be kept as it is: its password is never replaced by "***".
Status save_blob_config(Db& db, const Secret32& identity_secret, BlobConfig config, std::string_view secret_key,
                        std::string_view token);

StoreDescriptor store_descriptor_of(const BlobConfig& c);
// The descriptor as a generic value (members in byte order), as the command results embed it:
// passwords in its URLs hidden (shown_store_descriptor).
Json serialize_store_descriptor(const StoreDescriptor& d);

// One HTTP request's client: 120 s for the whole request and the store's proxy when set.
struct HttpAgent {
  std::optional<std::string> proxy;
  std::chrono::milliseconds timeout{120000};
  net::HttpRequest request(std::string method, std::string url) const;
};
// "прокси {}: {}" when the proxy text is not usable.
Result<HttpAgent> http_agent(const std::string& proxy);

}  // namespace tw
