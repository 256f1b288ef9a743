/*
 * Performs one blocking HTTP request on a libcurl easy handle and turns the outcome into a
 * response or an error text. http_request checks the proxy, borrows the thread's handle, sets
 * every option anew and runs the transfer, during which on_header and on_body fill the response.
 * The buffers, the header list and the sink are handed to curl by pointer, so they stay in place
 * as locals until the transfer ends. Transport failures pass through curl_failure_russian and have
 * the secrets of the URL and the proxy hidden before they are returned.
 */
#include "net/http.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include "util/sys_error.hpp"
#include "util/text.hpp"

namespace tw::net {
namespace {

// Global initialisation must be complete before another thread uses curl, and call_once makes the
// others wait for it. The result is not looked at; if the library did not load, the next step gets
// a null handle and reports that.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The character goes through unsigned char because tolower is undefined for negative values, which
// bytes above 127 may have.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Also removes the line break that curl leaves at the end of a header line. Text made only of
// spaces gives an empty string.
std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// State of one body transfer, passed to on_body as user data. The overflow flag lets http_request
// tell its own stop at the cap from a real write error, and sized limits the reservation to the
// first chunk.
struct Sink {
  std::string* body;
  std::size_t cap;
  bool truncate;
  CURL* handle = nullptr;
  bool overflow = false;
  bool sized = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (!s->sized) {
    // One allocation for a body of announced length (within the cap), not a doubling chain.
    s->sized = true;
    // Stays at -1 when the server announces no length, and then nothing is reserved. With a cap of
    // 1000 and an announced 5000, room for 1000 is reserved, so a false announcement cannot force
    // a large allocation.
    curl_off_t announced = -1;
    if (s->handle && curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0)
      s->body->reserve(s->body->size() + std::min<std::size_t>(static_cast<std::size_t>(announced), s->cap));
  }
  // The inner min keeps the unsigned subtraction from wrapping. With a cap of 100, 90 bytes stored
  // and a chunk of 30, room is 10: ten bytes are kept and the transfer stops. A body of exactly
  // 100 bytes fits and is no overflow.
  std::size_t room = s->cap - std::min(s->cap, s->body->size());
  if (len > room) {
    s->body->append(data, room);
    s->overflow = true;
    return 0;  // stops the transfer (CURLE_WRITE_ERROR)
  }
  s->body->append(data, len);
  return len;
}

// Called by curl with one complete header line at a time. Returning anything but the full length
// would abort the transfer, so lines without a colon, such as the blank one at the end, are
// skipped but still counted as handled.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    h->clear();  // a new response (redirect, 100-continue, proxy CONNECT): keep only the last
    return size * n;
  }
  // Splits at the first colon only: "X-Time: 10:30" becomes "x-time" and "10:30".
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    h->emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Frees the whole chain, so only the head of a list may be owned.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

// on_header stores names in lower case and the comparison is exact, so the name must be asked for
// in lower case. Of a repeated header the first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// Goes from the specific to the general: codes with a clear meaning of their own, then the system
// error, then a broad text for the code. A refused connection thus gets the text for its errno if
// there is one, and "не удалось соединиться" when os_errno is 0.
std::string_view curl_failure_russian(int curl_code, long os_errno) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kHostNotFoundText;
    case CURLE_OPERATION_TIMEDOUT: return errno_russian(ETIMEDOUT);
    case CURLE_GOT_NOTHING: return kClosedByPeerText;
    default: break;
  }
  // The upper bound keeps the cast to int from changing the value.
  if (os_errno > 0 && os_errno <= INT32_MAX) {
    if (std::string_view ru = errno_russian(static_cast<int>(os_errno)); !ru.empty()) return ru;
  }
  switch (curl_code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return "ошибка TLS";
    case CURLE_COULDNT_CONNECT: return "не удалось соединиться";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return "обмен данными прерван";
    case CURLE_TOO_MANY_REDIRECTS: return "слишком много перенаправлений";
    case CURLE_UNSUPPORTED_PROTOCOL: return "протокол не поддержан";
    case CURLE_URL_MALFORMAT: return "неверный URL";
    default: return "ошибка HTTP-запроса";
  }
}

// Accepts a proxy address only if it parses, names one of the listed schemes and has a host. No
// flag for guessing a scheme is passed, so an address without one is refused.
Status check_proxy_url(const std::string& proxy) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return err("out of memory");
  // The flag lets the parser accept schemes curl does not know, so that they are refused below
  // with an error that names them.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return err("proxy address has no scheme");
  // curl allocated the string, so it is copied before curl_free releases it.
  std::string sch = lower(scheme);
  curl_free(scheme);
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",   "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), sch) == kSchemes.end())
    return errf("unsupported proxy scheme `{}`", sch);
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    if (host) curl_free(host);
    return err("proxy address has no host");
  }
  curl_free(host);
  return ok_status();
}

// An HTTP status such as 404 is a normal result here; an error means the transfer failed, the body
// passed its cap without leave to truncate, or the request could not be set up.
Result<HttpResponse> http_request(const HttpRequest& req) {
  global_init();
  if (req.proxy) TW_CHECK(check_proxy_url(*req.proxy));

  // One easy handle per thread, reset between requests: its connections and buffers stay warm
  // (a worker pool fetching hundreds of chunks from one store reuses its connection).
  using Handle = std::unique_ptr<CURL, CurlDeleter>;
  thread_local Handle spare;
  // The handle is moved out of spare while in use, so a second request started on this thread
  // meanwhile would get a handle of its own.
  Handle c = spare ? std::move(spare) : Handle(curl_easy_init());
  if (!c) return err("curl_easy_init failed");
  // Reset clears the options but keeps open connections. It must come before anything else,
  // because the old options still point to locals of the previous call.
  curl_easy_reset(c.get());
  // Returns the handle on every way out, early errors included. Being declared after c, it is
  // destroyed first, while c still owns the handle; if spare is already filled, c frees its own.
  struct GiveBack {
    Handle& handle;
    ~GiveBack() {
      if (!spare) spare = std::move(handle);
    }
  } give_back{c};
  CURL* h = c.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse resp;
  Sink sink{&resp.body, req.max_body, req.truncate_body, c.get()};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running at the connect time-out is left behind, not waited for: the
  // time-out then covers resolution too.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L << 10);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // The limit applies to the first address and to redirects alike, so a server cannot redirect the
  // request to a file address, for example.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  // Proxy policy: explicit only. An empty string disables every environment proxy.
  if (req.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, req.proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // no host bypasses the given proxy
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  // To curl 0 means no limit for the total time and its own long default for connecting, so both
  // are at least 1 ms. Connecting never gets more than the total: 5000 and 10000 give 5000 for
  // both, and a total of 0 gives 1 for both.
  long total_ms = static_cast<long>(std::max<int64_t>(1, req.timeout.count()));
  long connect_ms = static_cast<long>(
      std::clamp<int64_t>(req.connect_timeout.count(), 1, req.timeout.count() > 0 ? req.timeout.count() : 1));
  // Trust roots: the system's, or SSL_CERT_FILE when set (as the relay client's TLS reads it).
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  std::string range;
  if (req.range) {
    // Both ends are inclusive: 100 and 199 ask for 100 bytes as "100-199", while a missing end
    // gives "100-", the rest of the file.
    range = req.range->last ? fmt::format("{}-{}", req.range->first, *req.range->last)
                            : fmt::format("{}-", req.range->first);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> hdrs;
  for (const auto& [k, v] : req.headers) {
    // To curl "Name:" means removing a header, so one with an empty value has to be written as
    // "Name;" to be sent.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl_slist_append(hdrs.get(), line.c_str());
    // On failure hdrs still owns the old list and frees it. On success the old head is released
    // first, because the new list contains it and reset would otherwise free it.
    if (!next) return err("out of memory");
    (void)hdrs.release();
    hdrs.reset(next);
  }
  // No implicit "Expect: 100-continue" round trip.
  {
    curl_slist* next = curl_slist_append(hdrs.get(), "Expect:");
    if (!next) return err("out of memory");
    (void)hdrs.release();
    hdrs.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());

  const std::string& m = req.method;
  // A borrowed body wins over the owned one. curl does not copy it, so the caller's memory must
  // stay valid until this function returns.
  const std::string_view payload = req.borrowed_body ? *req.borrowed_body : std::string_view(req.body);
  bool has_body = !payload.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  // A HEAD request sends no body, even if one was given.
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || has_body) {
    if (has_body) {
      // Never a null pointer: curl would read the body through a callback instead.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.empty() ? "" : payload.data());
      // The size is given explicitly because a body may contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    // Setting post fields has already made the request a POST, so any other method needs its name
    // put back, even a GET with a body.
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // Tested before rc, because stopping at the cap makes curl report a write error. When truncation
  // is allowed, the first max_body bytes count as a success.
  if (sink.overflow) {
    if (!req.truncate_body || resp.status == 0)
      return errf("тело ответа больше {} байт", req.max_body);
    resp.truncated = true;
  } else if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The client's own text may name what it took for a host or a port: where a password
    // holds what ends the user information for a parser, that may be part of the password, so
    // only the code's fixed text is kept. Its echo of a whole URL or password is hidden too.
    if (!url_userinfo_is_plain(req.url) || (req.proxy && !url_userinfo_is_plain(*req.proxy)))
      detail = curl_easy_strerror(rc);
    // The text curl wrote may repeat either address, so it is cleaned for both before it goes into
    // the error.
    detail = hide_url_secrets(detail, req.url);
    if (req.proxy) detail = hide_url_secrets(detail, *req.proxy);
    long os_errno = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) os_errno = 0;
    detail = russian_first(curl_failure_russian(rc, os_errno), detail);
    // If the connection broke after a status had arrived, the caller can still get the status, the
    // headers and the part of the body received, along with the error.
    if (req.partial && resp.status != 0) *req.partial = std::move(resp);
    return err(std::move(detail));
  }
  // The string belongs to the handle, so it is copied and not freed. After redirects it is the
  // last address, not the one asked for.
  char* eff = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp.effective_url = eff;
  return resp;
}

}  // namespace tw::net
