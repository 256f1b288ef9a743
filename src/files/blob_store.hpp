// The blob store interface and the factory that builds a backend from the configuration;
// the local folder and HTTP pin backends.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/blob_config.hpp"
#include "net/http.hpp"
#include "util/result.hpp"

namespace tw {

// The largest sealed chunk: a 262144-byte piece plus nonce and tag.
inline constexpr std::size_t kMaxSealedChunk = 262144 + 40;

// Limits of one store object: the largest body a read accepts and the deadline of each request.
struct StoreLimits {
  std::size_t max_object_bytes = kMaxSealedChunk;
  std::chrono::milliseconds request_timeout{120000};
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual std::string describe() const = 0;
  virtual Status put(const std::string& id, std::string_view bytes) const = 0;
  virtual Result<std::string> get(const std::string& id) const = 0;
  bool exists(const std::string& id) const { return get(id).ok(); }
  virtual Status ensure() const = 0;
  virtual Result<std::optional<std::string>> presign(const std::string& id, uint64_t secs) const;
  virtual Status unpin(const std::string& id) const;
  virtual Status gc() const;
};

// Builds the store for one operation; no request or file access happens here.
Result<std::unique_ptr<BlobStore>> open_blob_store(const BlobConfig& config, const Secrets& secrets,
                                                   const StoreLimits& limits = {});
// Opens the store, runs its ensure, gives its describe text.
Result<std::string> ensure_blob_store(const BlobConfig& config, const Secrets& secrets,
                                      const StoreLimits& limits = {});

// Percent-encoding byte by byte: unreserved characters pass, "/" passes unless `encode_slash`.
std::string uri_encode(std::string_view text, bool encode_slash);

// One request of a network store: the client's text for a transport failure, "HTTP status N"
// for a status of 400 or above, and for a redirect, which is never followed.
Result<net::HttpResponse> store_send(const net::HttpRequest& req);
Status store_send_status(const net::HttpResponse& resp);
// "тело ответа больше N байт" when the body was cut at the cap.
Status store_body_complete(const net::HttpResponse& resp, std::size_t cap);

class LocalStore final : public BlobStore {
 public:
  explicit LocalStore(std::string dir) : dir_(std::move(dir)) {}
  std::string describe() const override;
  Status put(const std::string& id, std::string_view bytes) const override;
  Result<std::string> get(const std::string& id) const override;
  Status ensure() const override;

 private:
  std::string dir_;
};

class HttpPinStore final : public BlobStore {
 public:
  HttpPinStore(std::string base, std::string token, std::string proxy, StoreLimits limits)
      : base_(std::move(base)), token_(std::move(token)), proxy_(std::move(proxy)), limits_(limits) {}
  ~HttpPinStore() override;
  std::string describe() const override;
  Status put(const std::string& id, std::string_view bytes) const override;
  Result<std::string> get(const std::string& id) const override;
  Status ensure() const override { return ok_status(); }
  std::string object_url(const std::string& id) const;

 private:
  Result<net::HttpResponse> request(const char* method, const std::string& id, const std::string_view* body) const;
  std::string base_;
  std::string token_;
  std::string proxy_;
  StoreLimits limits_;
};

}  // namespace tw
