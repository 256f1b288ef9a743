/*
 * Turns a blob configuration and its opened secrets into a store object, and implements two of the
 * stores: a local folder with one file per chunk, and an HTTP service addressed by chunk id.
 * open_blob_store checks and trims the settings, so the constructors receive them ready for use,
 * and ensure_blob_store then prepares the store and returns its description. The HTTP store sends
 * through store_send, which turns a status of 300 or more into an error; a body cut at its size
 * cap is caught separately by store_body_complete.
 */
#include "files/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "crypto/aead.hpp"
#include "files/ipfs_store.hpp"
#include "files/s3_store.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace tw {
namespace {


std::string strip_slashes_end(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Slashes inside stay: "//a/b/" becomes "a/b", and a text of slashes alone becomes empty.
std::string strip_slashes_both(std::string s) {
  s = strip_slashes_end(std::move(s));
  std::size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

// A folder that already exists is no error, so this can be called repeatedly.
Status make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errf("{}: {}", dir, error_code_text(ec));
  return ok_status();
}

}  // namespace

// The base answers for a store that overrides none of these: no presigned link, an error from
// unpin, and a gc that succeeds without doing anything.
Result<std::optional<std::string>> BlobStore::presign(const std::string&, uint64_t) const {
  return std::optional<std::string>();
}
Status BlobStore::unpin(const std::string&) const { return err("хранилище не поддерживает unpin"); }
Status BlobStore::gc() const { return ok_status(); }

// Percent-encodes byte by byte: "a/b c" gives "a/b%20c" with encode_slash false and "a%2Fb%20c"
// with it true.
std::string uri_encode(std::string_view text, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned on purpose: byte 0xD0 must give the indexes 13 and 0, hence "%D0", where a signed
  // char would shift to a negative index.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (c == '/' && !encode_slash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Status store_send_status(const net::HttpResponse& resp) {
  // Tested first, so the next line sees only 300 to 399; a 302 is thus reported as a redirect and
  // not taken for success.
  if (resp.status >= 400) return errf("HTTP status {}", resp.status);
  if (resp.status >= 300) return errf("HTTP status {} (redirect not followed)", resp.status);
  return ok_status();
}

Result<net::HttpResponse> store_send(const net::HttpRequest& req) {
  TW_TRY(net::HttpResponse resp, net::http_request(req));
  TW_CHECK(store_send_status(resp));
  return resp;
}

Status store_body_complete(const net::HttpResponse& resp, std::size_t cap) {
  if (resp.truncated) return errf("тело ответа больше {} байт", cap);
  return ok_status();
}

Result<std::unique_ptr<BlobStore>> open_blob_store(const BlobConfig& c, const Secrets& secrets,
                                                   const StoreLimits& limits) {
  using Out = std::unique_ptr<BlobStore>;
  // Comes before any store is built, so "***" cannot go out as a password.
  TW_CHECK(blob_config_urls_whole(c));
  if (c.kind == "local") {
    std::string dir = trimmed(c.dir);
    if (dir.empty()) return err("не задана папка локального хранилища (blob-set --kind local --dir …)");
    return Out(std::make_unique<LocalStore>(std::move(dir)));
  }
  if (c.kind == "s3") {
    S3Fields f;
    f.endpoint = strip_slashes_end(trimmed(c.endpoint));
    f.bucket = trimmed(c.bucket);
    if (trim_ws(c.endpoint).empty() || f.bucket.empty()) return err("для S3 нужны --endpoint и --bucket");
    f.region = trimmed(c.region);
    f.prefix = strip_slashes_both(trimmed(c.prefix));
    f.access_key = trimmed(c.access_key);
    f.secret_key = secrets.secret_key;
    f.proxy = c.proxy;
    f.path_style = c.path_style;
    return Out(std::make_unique<S3Store>(std::move(f), limits));
  }
  if (c.kind == "http") {
    if (trim_ws(c.base).empty()) return err("для HTTP-пина нужен --base");
    return Out(std::make_unique<HttpPinStore>(strip_slashes_end(trimmed(c.base)), secrets.token, c.proxy, limits));
  }
  if (c.kind == "ipfs") {
    if (trim_ws(c.api).empty()) return err("для IPFS нужен --api (Kubo HTTP API, например http://127.0.0.1:5001)");
    IpfsFields f;
    f.api = strip_slashes_end(trimmed(c.api));
    f.gateway = strip_slashes_end(trimmed(c.gateway));
    f.token = secrets.token;
    f.proxy = c.proxy;
    f.pin = c.pin;
    return Out(std::make_unique<IpfsStore>(std::move(f), limits));
  }
  return errf("неизвестный вид хранилища: {}", c.kind);
}

// The description is returned only once ensure has succeeded, so getting a text means the store
// was opened and prepared.
Result<std::string> ensure_blob_store(const BlobConfig& config, const Secrets& secrets, const StoreLimits& limits) {
  TW_TRY(auto store, open_blob_store(config, secrets, limits));
  TW_CHECK(store->ensure());
  return store->describe();
}

// Local folder.

std::string LocalStore::describe() const { return fmt::format("локальная папка {}", dir_); }

Status LocalStore::ensure() const { return make_dirs(dir_); }

// Writes to a temporary name in the same folder and renames it at the end, so a reader looking
// under the id does not meet a half-written chunk.
Status LocalStore::put(const std::string& id, std::string_view bytes) const {
  // The id becomes a file name: 64 hex digits leave no room for a '/' or "..", which could lead
  // out of the folder.
  if (!is_lower_hex64(id)) return err("недопустимый chunk id: нужны 64 строчные шестнадцатеричные цифры");
  const std::string tmp = (std::filesystem::path(dir_) / ("." + id + ".tmp")).string();
  const std::string target = (std::filesystem::path(dir_) / id).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The folder is made only when it is missing, not measured before every chunk.
    TW_CHECK(make_dirs(dir_));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errf("{}: {}", tmp, errno_text(errno));
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done; a call interrupted by a
  // signal is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errf("{}: {}", tmp, errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Checked because some file systems report a failed write only at close, and the rename must not
  // publish such a file.
  if (::close(fd) != 0) return errf("{}: {}", tmp, errno_text(errno));
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return errf("{}: {}", target, errno_text(errno));
  return ok_status();
}

Result<std::string> LocalStore::get(const std::string& id) const {
  if (!is_lower_hex64(id)) return err("недопустимый chunk id: нужны 64 строчные шестнадцатеричные цифры");
  const std::string path = (std::filesystem::path(dir_) / id).string();
  auto bytes = read_data_file(path, 64u << 20);
  if (!bytes) return Error{std::move(bytes).error()};
  return std::move(*bytes);
}

// HTTP pin service.

HttpPinStore::~HttpPinStore() { secure_zero_string(token_); }

std::string HttpPinStore::describe() const { return fmt::format("HTTP-пин {}", hide_url_userinfo(base_)); }

// open_blob_store has already taken the slashes off the end of the base, so exactly one stands
// before the id.
std::string HttpPinStore::object_url(const std::string& id) const { return base_ + "/" + uri_encode(id, true); }

Result<net::HttpResponse> HttpPinStore::request(const char* method, const std::string& id,
                                                const std::string_view* body) const {
  TW_TRY(HttpAgent agent, http_agent(proxy_));
  // Must be set before agent.request, which copies it and derives the connect timeout from it.
  agent.timeout = limits_.request_timeout;
  net::HttpRequest req = agent.request(method, object_url(id));
  req.headers.emplace_back("content-type", "application/octet-stream");
  if (!token_.empty()) req.headers.emplace_back("authorization", "Bearer " + token_);
  if (body) req.borrowed_body = *body;  // the caller's bytes outlive the request
  // A null body means a read. The answer to a PUT is capped at 64 KiB (65536 bytes), that to a GET
  // at the object limit; with truncate_body set, get finds a longer answer through resp.truncated.
  req.max_body = body ? 64u << 10 : limits_.max_object_bytes;
  req.truncate_body = true;
  auto resp = store_send(req);
  // Has to follow the send. The authorization header is added last, so back() is the one with the
  // token; without a token it is just the content type, no longer needed.
  secure_zero_string(req.headers.back().second);
  if (!resp) return errf("HTTP-пин {} {}: {}", method, id, resp.error());
  return resp;
}

Status HttpPinStore::put(const std::string& id, std::string_view bytes) const {
  TW_CHECK(request("PUT", id, &bytes));
  return ok_status();
}

Result<std::string> HttpPinStore::get(const std::string& id) const {
  TW_TRY(net::HttpResponse resp, request("GET", id, nullptr));
  if (auto full = store_body_complete(resp, limits_.max_object_bytes); !full)
    return errf("HTTP-пин чтение ответа: {}", full.error());
  return std::move(resp.body);
}

}  // namespace tw
