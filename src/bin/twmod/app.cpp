/*
 * Drives a twmod run from the arguments to the exit status. run_twmod parses the options, loads
 * the operator key when the run may publish, restores the saved states and then repeats run_pass
 * until a pass returns a code, a single pass is done or a stop is requested. One Context carries
 * options, key, paths and states through the passes, and publishing and the partner exchange work
 * on it. Stop requests reach the loop through a Waiter, whose two functions share one flag.
 */
#include "app.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "attest.hpp"
#include "crypto/event.hpp"
#include "exchange.hpp"
#include "keystore/keystore.hpp"
#include "spool.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::twmod {

namespace {

constexpr std::size_t kKeyFileMax = 64u << 10;
// Seven days: 7 * 86400 seconds.
constexpr int64_t kManualDefaultSeconds = 604800;
constexpr uint64_t kMinInterval = 5;

Result<KeyPair> key_from_text(std::string_view text) {
  TW_TRY(Secret32 secret, parse_secret_key(text));
  return KeyPair::from_secret(secret.data());
}

}  // namespace

// The first source given decides alone: when --nsec does not parse, the error is returned and a
// key file is not tried.
Result<KeyPair> load_operator_key(const TwmodOptions& o, Io& io) {
  if (o.nsec) return key_from_text(*o.nsec);
  if (o.key_file) {
    auto text = read_file(*o.key_file, kKeyFileMax);
    if (!text) return errf("ключ {}", text.error());
    struct WipeOnExit {
      std::string& s;
      ~WipeOnExit() { secure_zero(s.data(), s.size()); }
    } wipe{*text};
    // From here on each return, this one included, runs the guard above and zeroes the text read.
    // The message names the path, not the content.
    if (!is_valid_utf8(*text)) return errf("ключ {}: stream did not contain valid UTF-8", *o.key_file);
    // The mask 077 keeps the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0. It is
    // only a warning, and a failed stat just skips it.
    struct stat st {};
    if (::stat(o.key_file->c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      io.err(fmt::format("twmod: внимание: файл ключа {} доступен группе или другим — нужны права 0600",
                         *o.key_file));
    // The key is built before the guard wipes the text that trim_ws points into.
    return key_from_text(trim_ws(*text));
  }
  if (o.keystore_dir) {
    if (!o.password) return err("--keystore требует --password");
    TW_TRY(KeystoreFile file, keystore_load(*o.keystore_dir));
    return keystore_unlock(file, *o.password);
  }
  return err("нужен ключ: --key-file, --nsec или --keystore+--password");
}

std::optional<int> run_pass(Context& ctx) {
  const TwmodOptions& o = ctx.opts;
  // publish_attestations adds one for each attestation it leaves held, so the count must start
  // again with each pass.
  ctx.unserved = 0;
  if (!o.fetch_only) {
    auto spool = read_spool(ctx.paths.spool, [&](const std::string& why) {
      ctx.io.err(fmt::format("twmod: пропускаю строку spool ({})", why));
    });
    if (!spool) {
      ctx.io.err(fmt::format("twmod: spool: {}", spool.error()));
      return 1;
    }
    if (spool->bad_targets > 0)
      ctx.io.err(fmt::format("twmod: пропущено строк spool с неверным target (нужны 64 hex-символа в нижнем "
                             "регистре): {}",
                             spool->bad_targets));
    std::vector<Pending> entries = std::move(spool->entries);
    // The spool has been read by now, so a read error ends a manual run too. assign then replaces
    // its entries, leaving the manual one alone in the list.
    if (o.manual_target) {
      int64_t now = unix_now();
      Pending m;
      m.ts = now;
      m.target = *o.manual_target;
      m.action = o.action.value_or("warn");
      m.reason = o.reason.value_or("manual");
      m.until = o.until.value_or(sat_add(now, kManualDefaultSeconds));
      entries.assign(1, std::move(m));
    }
    if (!o.json) ctx.io.err(fmt::format("twmod: аттестаций в очереди: {}", entries.size()));
    auto count = publish_attestations(ctx, entries);
    // A publishing error is told but does not end the pass; the partners are still asked.
    if (!count)
      ctx.io.err(fmt::format("twmod: {}", count.error()));
    else if (!o.json)
      ctx.io.err(fmt::format("twmod: опубликовано за проход: {}", *count));
  }
  for (const std::string& peer : o.peers) {
    if (ctx.stop_requested()) break;
    exchange_with_peer(ctx, peer);
  }
  // A single pass tells by its status that an attestation is not served by every relay (or is
  // held refused by some).
  if (o.single_pass() && ctx.unserved > 0) return 1;
  return std::nullopt;
}

// Blocking keeps the two signals pending instead of letting them kill the process, and
// sigtimedwait then collects them. Call this before starting threads, which inherit the mask. The
// flag is shared because a collected signal is gone: whichever function takes it must let the
// other know.
Waiter signal_waiter() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  auto stopped = std::make_shared<bool>(false);
  Waiter w;
  w.stop_requested = [set, stopped]() {
    if (*stopped) return true;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1)) {
      // sigpending only looks; this zero timeout takes the signal without waiting.
      timespec zero{0, 0};
      (void)sigtimedwait(&set, nullptr, &zero);
      *stopped = true;
    }
    return *stopped;
  };
  w.sleep = [set, stopped](uint64_t seconds) {
    if (*stopped) return false;
    // A fixed deadline on the steady clock: neither an interrupted wait nor a change of the system
    // time alters the sleep's length.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return true;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // tv_nsec must stay below one billion, so 2500000000 ns becomes 2 s and 500000000 ns.
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      int sig = sigtimedwait(&set, nullptr, &ts);
      if (sig == SIGTERM || sig == SIGINT) {
        *stopped = true;
        return false;
      }
      // EAGAIN: the time is up (checked above); EINTR: another signal, sleep on.
    }
  };
  return w;
}

int run_twmod(const std::vector<std::string>& args, Io& io, const Waiter& waiter) {
  ParsedArgs parsed = parse_args(args);
  if (parsed.kind == ParsedArgs::Kind::Help) {
    io.out_stream << usage_text() << std::flush;
    return 0;
  }
  if (parsed.kind == ParsedArgs::Kind::UsageError) {
    io.err_stream << "twmod: " << terminal_text(parsed.error) << "\n\n" << usage_text() << "\n" << std::flush;
    return 2;
  }
  const TwmodOptions& o = parsed.options;
  Context ctx(o, io);
  ctx.stop_requested = waiter.stop_requested;
  // A run that only fetches needs no key, unless a manual target is given.
  if (!o.fetch_only || o.manual_target) {
    auto key = load_operator_key(o, io);
    if (!key) {
      io.err(fmt::format("twmod: {}", key.error()));
      return 2;
    }
    ctx.own_pubkey = pubkey_hex(*key);
    ctx.key = std::move(*key);
    auto npub = npub_encode(ctx.own_pubkey);
    io.err(fmt::format("twmod: операторский ключ {} ({})", npub ? *npub : std::string(), ctx.own_pubkey));
  }
  if (!o.peers.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < o.relays.size(); ++i) joined += (i ? ", " : "") + hide_url_userinfo(o.relays[i]);
    io.err(fmt::format("twmod: pull-обмен attestations: {} партнёр(ов) → {}", o.peers.size(), joined));
  }
  ctx.paths = make_paths(o.state_dir);
  auto warn = [&](const std::string& line) { io.err("twmod: " + line); };
  // What a killed run left: its temp files (older than this run) and an unfinished state write.
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  remove_state_temps(o.state_dir, started);
  // Must come before the loads below, which would otherwise read the states as the interrupted
  // write left them.
  finish_state_commit(ctx.paths.published, ctx.paths.pending, warn);
  ctx.published = load_published_state(ctx.paths.published);
  ctx.fetched = load_fetched_state(ctx.paths.fetched);
  ctx.pending = load_pending_state(ctx.paths.pending, warn);
  for (;;) {
    if (auto code = run_pass(ctx)) return *code;
    if (o.single_pass() || waiter.stop_requested()) return 0;
    // An interval of 0 still waits 5 seconds, so the loop cannot spin.
    if (!waiter.sleep(std::max(o.interval, kMinInterval))) return 0;
  }
}

}  // namespace tw::twmod
