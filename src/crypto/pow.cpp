#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_CTX: the midstate is copied per attempt
// In a unity batch another source may include the OpenSSL headers before the line above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "crypto/pow.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

namespace tw {
namespace {

// Leading zero bits of a 32-byte digest.
unsigned digest_zero_bits(const uint8_t* md) {
  unsigned n = 0;
  for (int i = 0; i < 32; ++i) {
    if (md[i] == 0) {
      n += 8;
      continue;
    }
    return n + static_cast<unsigned>(__builtin_clz(md[i]) - 24);
  }
  return n;
}

// The id text split around the nonce digits: head + n + tail.
struct PowTemplate {
  SHA256_CTX mid;    // state after hashing head
  std::string tail;  // "\",\"<bits>\"]],<content>]"
};

PowTemplate make_template(std::string_view pubkey, uint64_t created_at, uint64_t kind, const Tags& tags,
                          std::string_view content, uint32_t bits) {
  std::string head = "[0,";
  json_escape_append(head, pubkey);
  head += ',';
  head += std::to_string(created_at);
  head += ',';
  head += std::to_string(kind);
  head += ",[";
  if (!tags.empty()) {
    std::string inner;
    tags_json_append(inner, tags);
    head.append(inner, 1, inner.size() - 2);
    head += ',';
  }
  head += "[\"nonce\",\"";
  PowTemplate t;
  SHA256_Init(&t.mid);
  SHA256_Update(&t.mid, head.data(), head.size());
  t.tail = "\",\"" + std::to_string(bits) + "\"]],";
  json_escape_append(t.tail, content);
  t.tail += ']';
  return t;
}

inline bool meets(const PowTemplate& t, uint64_t n, uint32_t bits) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  SHA256_CTX c = t.mid;
  SHA256_Update(&c, digits, static_cast<std::size_t>(r.ptr - digits));
  SHA256_Update(&c, t.tail.data(), t.tail.size());
  uint8_t md[32];
  SHA256_Final(md, &c);
  return digest_zero_bits(md) >= bits;
}

}  // namespace

unsigned leading_zero_bits(std::string_view id) {
  unsigned n = 0;
  for (char c : id) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else break;
    if (v == 0) {
      n += 4;
      continue;
    }
    n += v == 1 ? 3 : v < 4 ? 2 : v < 8 ? 1 : 0;
    break;
  }
  return n;
}

uint64_t pow_find_nonce(std::string_view pubkey, uint64_t created_at, uint64_t kind, const Tags& tags,
                        std::string_view content, uint32_t bits, unsigned threads) {
  const PowTemplate t = make_template(pubkey, created_at, kind, tags, content, bits);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Few bits: the answer comes within a few thousand hashes, threads would only cost.
  if (bits < 12) threads = 1;
  if (threads == 1) {
    for (uint64_t n = 0;; ++n)
      if (meets(t, n, bits)) return n;
  }
  // Chunks are claimed in increasing order; a chunk that starts below the best nonce found
  // is always searched up to it, so the smallest nonce wins as in the sequential search.
  constexpr uint64_t kChunk = 1024;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> best{UINT64_MAX};
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        for (;;) {
          uint64_t start = next.fetch_add(kChunk, std::memory_order_relaxed);
          if (start >= best.load(std::memory_order_relaxed)) return;
          uint64_t end = start + kChunk;
          for (uint64_t n = start; n < end; ++n) {
            if (meets(t, n, bits)) {
              uint64_t cur = best.load();
              while (n < cur && !best.compare_exchange_weak(cur, n)) {
              }
              return;
            }
            if ((n & 63) == 0 && n >= best.load(std::memory_order_relaxed)) return;
          }
        }
      });
    }
  }
  return best.load();
}

Result<PowResult> sign_event_pow(const KeyPair& keys, uint64_t kind, Tags tags, std::string content,
                                 uint64_t created_at, uint32_t bits) {
  if (bits == 0) return PowResult{sign_event(keys, kind, std::move(tags), std::move(content), created_at), 0};
  if (bits > 256) return errf("доказательство работы: {} бит недостижимо (не больше 256)", bits);
  std::string pk = pubkey_hex(keys);
  uint64_t n = pow_find_nonce(pk, created_at, kind, tags, content, bits);
  tags.push_back({"nonce", std::to_string(n), std::to_string(bits)});
  PowResult r{sign_event(keys, kind, std::move(tags), std::move(content), created_at), n + 1};
  return r;
}

}  // namespace tw

#pragma GCC diagnostic pop
