// Commands that wait for another program's pack lock or for a store hold no database
// meanwhile: a busy pack is said at once, and the other screens answer during a transfer.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "commands/pack_lock.hpp"
#include "crypto/event.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_journal.hpp"
#include "keystore/keystore.hpp"
#include "pack/lock.hpp"
#include "pack/manifest.hpp"
#include "pack_node.hpp"
#include "../support/tiny_http_server.hpp"

using namespace std::chrono_literals;
using tw::Json;
using twtest::Outcome;
using twtest::PackNode;
using twtest::pairs;

namespace {

// Invokes a command and hands back its answer to come.
std::future<Outcome> invoke_pending(PackNode& n, const std::string& name, Json args) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  args["password"] = "";
  EXPECT_TRUE(n.dispatcher->invoke(tw::app::Call{name, std::move(args)}, [p](bool ok, std::string payload) {
    p->set_value(Outcome{ok, std::move(payload)});
  }));
  return f;
}

// The pack's lock held by a holder of its own, as another program holds it, until the end.
class OtherPackHolder {
 public:
  explicit OtherPackHolder(const std::filesystem::path& data_dir) {
    std::promise<bool> taken;
    auto got = taken.get_future();
    thread_ = std::thread([this, data_dir, taken = std::move(taken)]() mutable {
      auto lock = tw::lock_pack(data_dir);
      taken.set_value(lock.ok());
      released_.get_future().wait();
    });
    held_ = got.get();
  }
  ~OtherPackHolder() {
    released_.set_value();
    thread_.join();
  }
  bool held() const { return held_; }

 private:
  std::promise<void> released_;
  std::thread thread_;
  bool held_ = false;
};

// An HTTP pin service that keeps what is put and holds every request of one method until
// the test lets it go.
class HoldingPinStore {
 public:
  HoldingPinStore() = default;
  ~HoldingPinStore() { release(); }  // before the server, whose thread may be held

  std::string base() const { return server_.url("/pins"); }
  void hold(const std::string& method) {
    std::lock_guard g(gate_->m);
    gate_->method = method + " ";
  }
  // The first held request has arrived (false when none came in time).
  bool wait_held() { return arrived_.wait_for(20s) == std::future_status::ready; }
  void release() {
    std::call_once(gate_->opened_once, [this] { gate_->open.set_value(); });
  }

 private:
  struct Gate {
    std::mutex m;
    std::string method;  // "PUT " or "GET ", empty: nothing held
    std::map<std::string, std::string> objects;
    bool told = false;
    std::promise<void> arrived;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::once_flag opened_once;
  };

  static std::string answer(Gate& g, const std::string& req) {
    const std::size_t line_end = req.find(' ', req.find(' ') + 1);
    const std::string path = req.substr(req.find(' ') + 1, line_end - req.find(' ') - 1);
    bool hold = false;
    {
      std::lock_guard lk(g.m);
      if (!g.method.empty() && req.rfind(g.method, 0) == 0) {
        hold = true;
        if (!g.told) {
          g.told = true;
          g.arrived.set_value();
        }
      }
    }
    if (hold) g.opened.wait();
    std::lock_guard lk(g.m);
    if (req.rfind("PUT ", 0) == 0) {
      const std::size_t body = req.find("\r\n\r\n");
      g.objects[path] = body == std::string::npos ? std::string() : req.substr(body + 4);
      return std::string("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    auto it = g.objects.find(path);
    if (it == g.objects.end())
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return tw::test::ok_reply(it->second);
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::future<void> arrived_ = gate_->arrived.get_future();
  tw::test::TinyServer server_{[g = gate_](const std::string& req) { return answer(*g, req); }};
};

}  // namespace

// With another program holding "pack.lock" and the database itself held by the test, every
// pack command answers that the pack is busy after the short wait: it never waited for the
// lock with the database in hand, so no other screen waits behind it.
TEST(PackLockWait, BusyPackIsSaidAtOnceWithoutTheDatabase) {
  PackNode n;
  n.save_pack();
  const Json file = n.add_file("cv.txt", "резюме");
  const std::string busy = tw::pack_busy_text(tw::app::kDesktopPackLockWait);
  const std::string elsewhere = (n.dir.path / "x.png").string();
  struct Case {
    const char* name;
    Json args;
  } cases[] = {
      {"pack_save", {{"sections", pairs({{"summary", "Новое"}})}}},
      {"pack_rotate", {{"scope", Json::array()}, {"files", false}}},
      {"pack_file_add", {{"path", n.file("b.txt", "b").string()}}},
      {"pack_file_remove", {{"file", file["id"]}}},
      {"photo_set", {{"path", elsewhere}}},
      {"photo_remove", Json::object()},
      {"request_approve", {{"requestId", "r1"}, {"scope", Json::array()}, {"files", nullptr}, {"ttlSeconds", nullptr}}},
      {"pack_load", Json::object()},
      {"pack_files_report", Json::object()},
      {"pack_file_export", {{"file", file["id"]}, {"out", (n.dir.path / "out.txt").string()}}},
      {"photo_data", Json::object()},
      {"chunks_gc", {{"dryRun", false}}},
  };
  OtherPackHolder other(n.state->data_dir);
  ASSERT_TRUE(other.held());
  std::vector<std::future<Outcome>> answers;
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(db);
    for (const auto& c : cases) answers.push_back(invoke_pending(n, c.name, c.args));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      // A generous bound: the commands wait 2 s each, four at a time; the old road waited a minute.
      ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready) << "waited for the database or the lock";
    }
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Outcome o = answers[i].get();
    if (std::string(cases[i].name) == "chunks_gc") {
      ASSERT_TRUE(o.ok) << o.payload;
      EXPECT_EQ(o.json()["skippedReason"], busy);
      EXPECT_EQ(o.json()["removed"], 0);
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.payload, busy);
    }
  }
}

// A transfer to or from a store that holds its request keeps no database: the Relays screen's
// list answers while the upload, the speed probe or the granted fetch waits on the store.
TEST(StoreWait, OtherCommandsAnswerWhileAStoreHoldsATransfer) {
  for (const char* cmd : {"files_upload", "workers_auto", "files_fetch"}) {
    SCOPED_TRACE(cmd);
    PackNode cand, emp;
    HoldingPinStore store;
    ASSERT_TRUE(cand.call("files_rate_set", {{"kbps", 0}}).ok);
    ASSERT_TRUE(emp.call("files_rate_set", {{"kbps", 0}}).ok);
    cand.save_pack();
    cand.add_file("cv.txt", "резюме кандидата");
    ASSERT_TRUE(cand.keyed("blob_set", {{"kind", "http"}, {"base", store.base()}}).ok);
    PackNode* runner = &cand;
    Json args = Json::object();
    if (std::string(cmd) == "workers_auto") {
      args = {{"probeKb", 16}, {"apply", true}};
    } else if (std::string(cmd) == "files_fetch") {
      ASSERT_TRUE(cand.keyed("files_upload").ok);
      std::filesystem::remove_all(cand.state->data_dir / "pack-files");
      const tw::BuiltGrant g = cand.grant_to(emp, {"files"});
      runner = &emp;
      args = {{"grant", g.payload.id},
              {"out", (emp.dir.path / "got").string()},
              {"packFile", (cand.state->data_dir / "pack.enc.json").string()}};
    }
    store.hold(std::string(cmd) == "files_fetch" ? "GET" : "PUT");
    auto running = invoke_pending(*runner, cmd, args);
    if (!store.wait_held()) {
      store.release();
      FAIL() << "the store was not asked: "
             << (running.wait_for(0s) == std::future_status::ready ? running.get().payload : "still running");
    }
    auto listed = std::async(std::launch::async, [runner] { return runner->call("relays_list"); });
    const bool answered = listed.wait_for(20s) == std::future_status::ready;
    const bool still_running = running.wait_for(0s) == std::future_status::timeout;
    store.release();
    ASSERT_TRUE(answered) << "the list waited for the transfer";
    EXPECT_TRUE(listed.get().ok);
    EXPECT_TRUE(still_running);
    Outcome done = running.get();
    ASSERT_TRUE(done.ok) << done.payload;
  }
}
