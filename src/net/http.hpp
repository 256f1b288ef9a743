// The one HTTP client (libcurl). Explicit policy on every request:
// - proxy: only what the caller passes; environment proxies are never read here;
// - deadlines: connect and whole-request time-outs are always set;
// - body cap: a response body larger than `max_body` fails (or is cut, when asked);
// - redirects: followed only when the caller asks;
// - only http and https.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tw::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ByteRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;  // inclusive; none = to the end
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;              // sent in this order
  std::string body;             // sent when not empty or when the method is POST/PUT/PATCH
  // Sent instead of `body` when set, without a copy: the bytes must outlive the call.
  std::optional<std::string_view> borrowed_body;
  std::optional<std::string> proxy;  // none: direct, whatever the environment says
  std::chrono::milliseconds timeout{30000};          // whole request
  std::chrono::milliseconds connect_timeout{10000};  // capped by `timeout`
  std::size_t max_body = 16u << 20;
  bool truncate_body = false;  // true: keep the first max_body bytes instead of failing
  bool follow_redirects = false;
  int max_redirects = 5;
  std::optional<ByteRange> range;
  // When set, a transfer cut after the status line (time-out, closed connection) leaves what
  // arrived here: status, headers and the body so far.
  HttpResponse* partial = nullptr;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names lower-cased, of the final response
  std::string body;
  bool truncated = false;  // body was cut at max_body (truncate_body only)
  std::string effective_url;

  // First header with this (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// Checks a proxy address before use: it must parse as a URL with a scheme the client supports
// (http, https, socks4, socks4a, socks5, socks5h). The error is the client's text.
Status check_proxy_url(const std::string& proxy);

// Sends one request. A failure before a complete response (resolution, connection, TLS,
// time-out, proxy, body above the cap) is an error with the client's English text, after the
// Russian of a common system failure (a host name not found, a refused or reset connection, a
// time-out, ...); any HTTP status is a success here.
Result<HttpResponse> http_request(const HttpRequest& req);

// The Russian of a common system failure behind a client's code and the system's errno it
// reported (0 for none); a general Russian lead for any other.
std::string_view curl_failure_russian(int curl_code, long os_errno);

}  // namespace tw::net
