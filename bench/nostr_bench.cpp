// Nostr primitives: proof-of-work attempts per second (one core and all cores) against the
// plain SHA-256 rate of the same message length, sign, verify and NIP-44 per second.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>
#include <thread>

#include "crypto/event.hpp"
#include "crypto/pow.hpp"
#include "nip59/nip44.hpp"

using namespace tw;

namespace {
// Measures hashing, nonce search, signing, verification and NIP-44 operations, and reports each as
// a rate per second. The benchmarks share one key pair, generated on first use and kept for the
// process. The hash and nonce benchmarks both take their content from card_of, so for the same
// size argument they hash messages of nearly equal length and their rates can be compared.
const KeyPair& bench_key() {
  static KeyPair k = KeyPair::generate();
  return k;
}

// Card content whose mined id serialization is `total` bytes long.
std::string card_of(std::size_t total) {
  std::string pk = pubkey_hex(bench_key());
  // Measures everything but the content, with a six-digit nonce standing in for the mined one. If
  // this comes to 125 bytes, a total of 300 leaves 175 letters of padding.
  std::size_t base =
      event_id_serialization(pk, 1700000000, 0, {{"t", "card"}, {"nonce", "123456", "18"}}, "").size();
  // A total no larger than the base gives one letter, since the unsigned subtraction would wrap.
  // The letter c needs no JSON escape, so each one adds exactly one byte.
  return std::string(total > base ? total - base : 1, 'c');
}

void BM_Sha256Bound(benchmark::State& st) {
  std::string pk = pubkey_hex(bench_key());
  // The difficulty text differs from the one in card_of but also has two digits, so the length
  // still fits.
  std::string ser = event_id_serialization(pk, 1700000000, 0, {{"t", "card"}, {"nonce", "123456", "16"}},
                                           card_of(static_cast<std::size_t>(st.range(0))));
  uint8_t md[32];
  for (auto _ : st) {
    SHA256(reinterpret_cast<const unsigned char*>(ser.data()), ser.size(), md);
    benchmark::DoNotOptimize(md);
  }
  st.counters["bytes"] = static_cast<double>(ser.size());
  st.counters["hashes/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_PowAttempts(benchmark::State& st) {
  std::string pk = pubkey_hex(bench_key());
  std::string content = card_of(static_cast<std::size_t>(st.range(0)));
  unsigned threads = static_cast<unsigned>(st.range(1));
  uint64_t attempts = 0, created = 1700000000;
  for (auto _ : st) {
    // Moving the creation time on gives each iteration a different event to search. At 18 bits a
    // search takes 2^18 = 262,144 tries on average, and single searches vary widely, so tries are
    // counted rather than iterations.
    uint64_t n = pow_find_nonce(pk, created++, 0, {{"t", "card"}}, content, 18, threads);
    // Nonce 0 is the first try, so a result of 5 counts as 6 attempts.
    attempts += n + 1;
  }
  // A thread argument of 0 is reported as the number of hardware threads.
  st.counters["threads"] = threads ? threads : std::thread::hardware_concurrency();
  st.counters["attempts/s"] = benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
}

void BM_Sign(benchmark::State& st) {
  uint64_t t = 0;
  // The rising timestamp changes the event id, so no two iterations sign the same message.
  for (auto _ : st) benchmark::DoNotOptimize(sign_event(bench_key(), 1, {{"t", "x"}}, "hello world", t++));
  st.counters["ops/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Verify(benchmark::State& st) {
  Event ev = sign_event(bench_key(), 1, {{"t", "x"}}, "hello world", 1);
  for (auto _ : st) benchmark::DoNotOptimize(verify_event(ev).ok());
  st.counters["ops/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Nip44Encrypt(benchmark::State& st) {
  KeyPair peer = KeyPair::generate();
  Secret32 ck = *nip44_conversation_key(bench_key().secret(), pubkey_hex(peer));
  std::string msg(static_cast<std::size_t>(st.range(0)), 'm');
  for (auto _ : st) benchmark::DoNotOptimize(nip44_encrypt(ck, msg));
  st.counters["ops/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Nip44Decrypt(benchmark::State& st) {
  KeyPair peer = KeyPair::generate();
  Secret32 ck = *nip44_conversation_key(bench_key().secret(), pubkey_hex(peer));
  // Encrypted once before the loop, so only decryption is timed.
  std::string payload = *nip44_encrypt(ck, std::string(static_cast<std::size_t>(st.range(0)), 'm'));
  for (auto _ : st) benchmark::DoNotOptimize(nip44_decrypt(ck, payload));
  st.counters["ops/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Nip44ConversationKey(benchmark::State& st) {
  std::string peer = pubkey_hex(KeyPair::generate());
  for (auto _ : st) benchmark::DoNotOptimize(nip44_conversation_key(bench_key().secret(), peer));
  st.counters["ops/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
}  // namespace

BENCHMARK(BM_Sha256Bound)->Arg(300)->Arg(2048);
// Real time is needed because the default CPU clock covers the main thread only and would
// overstate the rate when other threads do the work.
BENCHMARK(BM_PowAttempts)->Args({300, 1})->Args({2048, 1})->Args({300, 0})->Args({2048, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sign);
BENCHMARK(BM_Verify);
BENCHMARK(BM_Nip44Encrypt)->Arg(100)->Arg(2000);
BENCHMARK(BM_Nip44Decrypt)->Arg(100)->Arg(2000);
BENCHMARK(BM_Nip44ConversationKey);
