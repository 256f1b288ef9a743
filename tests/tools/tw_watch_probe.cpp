// Timings of the live watch for bench/watch.sh; prints one JSON object.
//   tw_watch_probe stop URL PHASE TRIALS     stop latency; PHASE read (URL quiet), connect (URL
//                                           never answers the handshake) or backoff (URL fails)
//   tw_watch_probe idle SECONDS URL...        CPU time of a watch on quiet relays once all are online
//   tw_watch_probe deliver COUNT URL          publish on the relay -> event callback, per message
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nip59/gift_wrap.hpp"
#include "relay/connection.hpp"
#include "relay/message.hpp"
#include "watch/watch.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Collects what the watch reports. The callbacks write under m and notify cv, while the main
// thread reads through wait or with m held. Both lambdas capture this, so a Probe must stay in
// place and outlive the thread running the watch.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> states;  // of the first relay
  std::size_t online = 0;
  std::vector<Clock::time_point> arrivals;
  // The online count is rebuilt from zero on each status, because a status lists the relays anew.
  // A state is appended even when it repeats the last one, so waits can count reports.
  tw::WatchStatusFn on_status = [this](const tw::WatchStatus& s) {
    std::lock_guard lk(m);
    if (!s.relays.empty()) states.push_back(s.relays[0].state);
    online = 0;
    for (auto& r : s.relays) online += r.state == "online";
    cv.notify_all();
  };
  tw::WatchEventFn on_event = [this](const tw::WatchEvent&) {
    std::lock_guard lk(m);
    arrivals.push_back(Clock::now());
    cv.notify_all();
  };
  // The predicate runs with m held, so it may read the fields directly but must not lock m itself.
  // The result is false when the limit passes with the predicate still unmet.
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, pred);
  }
};

// Takes the nearest rank of a sorted copy. For ten values, p = 0.95 gives 0.95 * 9 + 0.5 = 9.05,
// so index 9, the largest; p = 0.5 gives index 5. An empty input gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Sums user and system time of the whole process, all threads included, so callers work with the
// difference of two readings.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The pair is generated on first use and then shared, so the watch and the messages addressed to
// it use the same key.
const tw::KeyPair& own_keys() {
  static const tw::KeyPair k = tw::KeyPair::generate();
  return k;
}

// Runs each trial with its own Probe and thread, and measures from raising the stop flag until
// run_watch returns. The settling delay is 0 to 999 ms for backoff and 300 to 1299 ms for the
// other phases, which spreads the stops over the interval.
int stop_latency(const std::string& url, const std::string& phase, int trials) {
  const char* wait_state = phase == "backoff" ? "error" : "connecting";
  std::mt19937 rng(std::random_device{}());
  std::vector<double> ms;
  for (int t = 0; t < trials; ++t) {
    Probe p;
    tw::SharedWatchStatus status;
    std::atomic<bool> stop{false};
    tw::WatchTiming timing;
    // A pause this long outlasts the settling delay, so in the backoff phase the stop arrives
    // while the watch is still waiting to retry.
    timing.backoff_start = 60s;
    Clock::time_point returned;
    std::thread th([&] {
      tw::run_watch({url}, tw::pubkey_hex(own_keys()), own_keys(), [&] { return stop.load(); }, p.on_status, status,
                    p.on_event, timing);
      // Written by the watch thread and read after join, which orders the two accesses without a
      // lock.
      returned = Clock::now();
    });
    p.wait([&] { return std::count(p.states.begin(), p.states.end(), wait_state) >= (phase == "backoff" ? 1 : 2); });
    // Settle into the phase, then stop at a random point of the polling interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(phase == "backoff" ? 0 : 300) +
                                std::chrono::milliseconds(rng() % 1000));
    const auto signalled = Clock::now();
    stop = true;
    th.join();
    ms.push_back(std::chrono::duration<double, std::milli>(returned - signalled).count());
  }
  std::printf("{\"phase\":\"%s\",\"trials\":%d,\"p50Ms\":%.1f,\"p95Ms\":%.1f,\"maxMs\":%.1f}\n", phase.c_str(),
              trials, pct(ms, 0.5), pct(ms, 0.95), pct(ms, 1.0));
  return 0;
}

// Reports CPU time as a share of one core: 0.05 s of CPU over 10 s of wall time prints cpuMs 50
// and cpuPercent 0.5. If some relay does not come up in time, the measurement still runs and
// "online" says false.
int idle_cpu(int seconds, const std::vector<std::string>& urls) {
  Probe p;
  tw::SharedWatchStatus status;
  std::atomic<bool> stop{false};
  std::thread th([&] {
    tw::run_watch(urls, tw::pubkey_hex(own_keys()), own_keys(), [&] { return stop.load(); }, p.on_status, status,
                  p.on_event);
  });
  const bool up = p.wait([&] { return p.online == urls.size(); });
  // Both readings start after the connection phase, so handshakes are not charged to the idle
  // figure when the relays are up.
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  th.join();
  std::printf("{\"relays\":%zu,\"online\":%s,\"seconds\":%.1f,\"cpuMs\":%.1f,\"cpuPercent\":%.3f}\n", urls.size(),
              up ? "true" : "false", wall, cpu * 1000, 100 * cpu / wall);
  return 0;
}

// Sends one message at a time and waits up to 10 s for it. The first one that does not arrive ends
// the loop, and the exit code is 0 only when the number of samples equals count.
int delivery(int count, const std::string& url) {
  Probe p;
  tw::SharedWatchStatus status;
  std::atomic<bool> stop{false};
  const std::string own = tw::pubkey_hex(own_keys());
  std::thread th([&] {
    tw::run_watch({url}, own, own_keys(), [&] { return stop.load(); }, p.on_status, status, p.on_event);
  });
  if (!p.wait([&] { return p.online == 1; })) {
    std::fprintf(stderr, "relay not online\n");
    stop = true;
    th.join();
    return 1;
  }
  auto conn = tw::relay_connect(url, 10s);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    stop = true;
    th.join();
    return 1;
  }
  const tw::KeyPair sender = tw::KeyPair::generate();
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    tw::MessagePayload m;
    m.id = "bench-" + std::to_string(i);
    m.sender = tw::pubkey_hex(sender);
    m.recipient = own;
    m.text = "сообщение " + std::to_string(i);
    m.createdAt = 1700000000;
    auto wrap = tw::gift_wrap_chat(sender, own, tw::serialize_message_payload(m), 0, false, 0);
    if (!wrap) return 1;
    const auto sent = Clock::now();
    if (!tw::send_json(*conn, tw::event_message(tw::event_to_value(*wrap)))) return 1;
    // Arrivals are matched by position, not by id: message 0 waits for one arrival, message 1 for
    // two. This holds because the next message is sent only after the previous one was seen.
    const std::size_t want = static_cast<std::size_t>(i) + 1;
    if (!p.wait([&] { return p.arrivals.size() >= want; }, 10s)) break;
    std::lock_guard lk(p.m);
    ms.push_back(std::chrono::duration<double, std::milli>(p.arrivals[want - 1] - sent).count());
  }
  tw::relay_close(*conn);
  stop = true;
  th.join();
  std::printf("{\"messages\":%zu,\"p50Ms\":%.2f,\"p95Ms\":%.2f,\"maxMs\":%.2f}\n", ms.size(), pct(ms, 0.5),
              pct(ms, 0.95), pct(ms, 1.0));
  return ms.size() == static_cast<std::size_t>(count) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "stop") return stop_latency(a[1], a[2], std::atoi(a[3].c_str()));
  if (a.size() >= 3 && a[0] == "idle") return idle_cpu(std::atoi(a[1].c_str()), {a.begin() + 2, a.end()});
  if (a.size() == 3 && a[0] == "deliver") return delivery(std::atoi(a[1].c_str()), a[2]);
  std::fprintf(stderr, "usage: tw_watch_probe stop URL read|connect|backoff TRIALS | idle SECONDS URL... | "
                       "deliver COUNT URL\n");
  return 2;
}
