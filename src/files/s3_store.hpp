// S3-compatible store: requests signed with AWS Signature Version 4 in the header form,
// presigned GET links in the query form.
#pragma once
#include <cstdint>
#include <string>

#include "files/blob_store.hpp"
#include "net/http.hpp"

namespace tw {

struct S3Fields {
  std::string endpoint;  // trimmed, no trailing "/"
  std::string region;
  std::string bucket;
  std::string prefix;  // no leading or trailing "/"
  std::string access_key;
  std::string secret_key;
  std::string proxy;
  bool path_style = true;
};

// An endpoint plus path parsed and normalised: lower-case scheme and host, the scheme's
// default port dropped, dot segments removed, "/" for an empty path, no fragment.
struct S3Url {
  std::string text;   // the URL to request
  std::string shared_text;  // the same without user information: for a link handed to others
  std::string host;   // host, and ":port" when the URL carries a port
  std::string path;   // as it stands in the URL
  bool has_query = false;
};
Result<S3Url> s3_parse_url(const std::string& endpoint, const std::string& path);

struct S3Signed {
  std::string url;
  net::Headers headers;  // x-amz-date, x-amz-content-sha256, authorization
};

// "%Y%m%dT%H%M%SZ" of Unix seconds.
std::string amz_timestamp(int64_t unix_secs);

class S3Store final : public BlobStore {
 public:
  S3Store(S3Fields f, StoreLimits limits) : f_(std::move(f)), limits_(limits) {}
  ~S3Store() override;
  std::string describe() const override;
  Status put(const std::string& id, std::string_view bytes) const override;
  Result<std::string> get(const std::string& id) const override;
  Status ensure() const override;
  Result<std::optional<std::string>> presign(const std::string& id, uint64_t secs) const override;

  std::string object_key(const std::string& id) const;
  std::string object_path(const std::string& id) const;
  Result<S3Signed> sign_headers(const std::string& method, const std::string& path, const std::string& payload_hash,
                                int64_t unix_secs) const;
  Result<std::string> presign_at(const std::string& id, uint64_t secs, int64_t unix_secs) const;

 private:
  Result<net::HttpRequest> prepare(const char* method, const std::string& path, std::string_view body,
                                   std::size_t max_body) const;
  std::string signature(const std::string& canonical_request, const std::string& stamp, const std::string& date,
                        const std::string& scope) const;
  S3Fields f_;
  StoreLimits limits_;
};

}  // namespace tw
