// libcurl is loaded on first use instead of at program start: its library chain (TLS,
// Kerberos, LDAP, HTTP/2, ...) costs every twctl run tens of page-faulting libraries while
// only the HTTP commands need it. These definitions forward to the loaded library.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

// Defines functions with libcurl's own names, so callers use them like the real library while the
// addresses behind them sit in this table. The first call of any of them makes api() load the
// library and fill the table; later calls only read it. Each function tests ok before it goes
// through a pointer and otherwise returns a failure value or does nothing. The table is used whole
// or not at all: ok becomes true only when every name was found.
struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  void (*free)(void*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  const char* (*url_strerror)(CURLUcode) = nullptr;
  bool ok = false;
};

// Looks up one function and stores it under the type of its field. It only ever clears ok, so one
// missing name is remembered through all the later lookups.
template <class F>
void bind(void* lib, F& fn, const char* name, bool& ok) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn) ok = false;
}

// call_once makes other threads wait until the table is complete. It also means a failed load is
// not tried again in this process. The library is never closed, so the pointers stay valid.
const CurlApi& api() {
  static CurlApi a;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a request. RTLD_LOCAL
    // keeps the library's names out of the global scope, where the same names are defined by this
    // program.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    bool ok = true;
    bind(lib, a.global_init, "curl_global_init", ok);
    bind(lib, a.easy_init, "curl_easy_init", ok);
    bind(lib, a.easy_cleanup, "curl_easy_cleanup", ok);
    bind(lib, a.easy_reset, "curl_easy_reset", ok);
    bind(lib, a.easy_perform, "curl_easy_perform", ok);
    bind(lib, a.easy_setopt, "curl_easy_setopt", ok);
    bind(lib, a.easy_getinfo, "curl_easy_getinfo", ok);
    bind(lib, a.easy_strerror, "curl_easy_strerror", ok);
    bind(lib, a.free, "curl_free", ok);
    bind(lib, a.slist_append, "curl_slist_append", ok);
    bind(lib, a.slist_free_all, "curl_slist_free_all", ok);
    bind(lib, a.url, "curl_url", ok);
    bind(lib, a.url_cleanup, "curl_url_cleanup", ok);
    bind(lib, a.url_get, "curl_url_get", ok);
    bind(lib, a.url_set, "curl_url_set", ok);
    bind(lib, a.url_strerror, "curl_url_strerror", ok);
    // Copied last, from a local that starts as true; an early return leaves the field false.
    a.ok = ok;
  });
  return a;
}

// The one variadic argument of setopt and getinfo is a long, a pointer or a curl_off_t:
// each travels as one 64-bit integer argument, so it is passed on unchanged.
void* one_arg(va_list ap) { return va_arg(ap, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().ok ? api().global_init(flags) : CURLE_FAILED_INIT; }
// Null is also what libcurl returns on failure, so http_request needs no separate case for a
// library that did not load.
CURL* curl_easy_init() { return api().ok ? api().easy_init() : nullptr; }
void curl_easy_cleanup(CURL* h) {
  if (api().ok) api().easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
  if (api().ok) api().easy_reset(h);
}
CURLcode curl_easy_perform(CURL* h) { return api().ok ? api().easy_perform(h) : CURLE_FAILED_INIT; }
// The argument is read as a full 64-bit value, so callers must pass a long as 1L: a plain int
// would leave the upper half undefined.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* arg = one_arg(ap);
  va_end(ap);
  return api().ok ? api().easy_setopt(h, option, arg) : CURLE_FAILED_INIT;
}
// The argument is the address of the caller's result. When the library is not loaded nothing is
// written there, so callers set a start value first, as on_body does with -1.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* arg = one_arg(ap);
  va_end(ap);
  return api().ok ? api().easy_getinfo(h, info, arg) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(CURLcode code) {
  return api().ok ? api().easy_strerror(code) : "libcurl.so.4 could not be loaded";
}
void curl_free(void* p) {
  if (api().ok) api().free(p);
}
// On null the old list still belongs to the caller, who has to free it.
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return api().ok ? api().slist_append(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (api().ok) api().slist_free_all(list);
}
CURLU* curl_url() { return api().ok ? api().url() : nullptr; }
void curl_url_cleanup(CURLU* u) {
  if (api().ok) api().url_cleanup(u);
}
// The output pointer is left untouched on this failure. check_proxy_url does not get this far
// without the library, since curl_url has already returned null.
CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return api().ok ? api().url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return api().ok ? api().url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}
const char* curl_url_strerror(CURLUcode code) {
  return api().ok ? api().url_strerror(code) : "libcurl.so.4 could not be loaded";
}

}  // extern "C"
