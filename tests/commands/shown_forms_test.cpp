// Shown forms given back on both fronts: a relay address names the row of its own lane (two
// relays that differ only in password, one per lane, keep their passwords; two rows shown alike
// in the lane searched are refused; no row is passed over in silence), and a store URL sealed
// under another key is named, never replaced by its shown form.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "../support/directory_fixture.hpp"
#include "bin/twctl/command.hpp"
#include "files/blob_config.hpp"
#include "pack_node.hpp"

using tw::Json;

namespace {

const std::string kLanePub = "ws://op:Zq9pub@127.0.0.1:7001/";
const std::string kLanePriv = "ws://op:Zq9priv@127.0.0.1:7001/";
const std::string kLanePriv2 = "ws://op:Zq9other@127.0.0.1:7001/";
const std::string kLaneShown = "ws://op:***@127.0.0.1:7001/";

using LaneRows = std::vector<std::pair<std::string, std::string>>;  // (url, lane) in id order

LaneRows lane_rows(tw::Db& db) {
  LaneRows out;
  auto st = db.prepare("SELECT url, lane FROM relays ORDER BY id");
  while (*st->step()) out.emplace_back(st->text(0), st->text(1));
  return out;
}

struct LaneCli {
  tw::Db db = twtest::memory_db();
  twtest::TempDir dir{"tw-shown-lanes"};
  tw::Result<Json> run(const std::string& name, tw::cli::OptionMap opts) {
    tw::cli::CommandContext ctx{name, db, dir.path, std::move(opts)};
    return tw::cli::command_table().at(name)(ctx);
  }
  tw::Result<Json> replace(const std::string& lane, const std::string& url) {
    return run("relays-replace", {{"lane", lane}, {"url", url}});
  }
};

}  // namespace

TEST(ShownForms, TwctlReplaceTakesTheRowOfItsOwnLane) {
  LaneCli c;
  ASSERT_TRUE(c.run("relays-replace", {{"lane", "public"}, {"clear", ""}}));
  ASSERT_TRUE(c.replace("public", kLanePub));
  ASSERT_TRUE(c.replace("private", kLanePriv));
  const LaneRows both = {{kLanePub, "public"}, {kLanePriv, "private"}};
  ASSERT_EQ(lane_rows(c.db), both);
  auto listed = c.run("relays-list", {});
  ASSERT_TRUE(listed);
  for (const auto& r : listed->at("relays")) EXPECT_EQ(r.at("url"), kLaneShown);

  // What relays-list shows, given back for each lane: each lane keeps its own row.
  for (const char* lane : {"private", "public"}) {
    auto r = c.replace(lane, kLaneShown);
    ASSERT_TRUE(r) << lane << ": " << r.error();
    EXPECT_EQ(r->at("relays"), Json::array({kLaneShown}));
    auto rows = lane_rows(c.db), want = both;  // the lane replaced comes last
    std::sort(rows.begin(), rows.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows, want) << lane;
  }

  // Two rows of the private lane shown alike: which one is meant cannot be told.
  ASSERT_TRUE(c.replace("private", kLanePriv + "," + kLanePriv2));
  const LaneRows three = lane_rows(c.db);
  auto twice = c.replace("private", kLaneShown);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(),
            "адрес релея: в адресе «" + kLaneShown +
                "» пароль скрыт («***»), а так показаны несколько сохранённых релеев полосы private — какой из них, "
                "не понять: введите адрес с паролем целиком");
  EXPECT_EQ(lane_rows(c.db), three);
  // The public lane has one such row: found there.
  ASSERT_TRUE(c.replace("public", kLaneShown));
  EXPECT_EQ(lane_rows(c.db).back(), (std::pair<std::string, std::string>{kLanePub, "public"}));

  // An address of the other lane, whole or shown, is refused rather than dropped.
  ASSERT_TRUE(c.replace("private", kLanePriv));
  const LaneRows before = lane_rows(c.db);
  for (const std::string& url : {kLanePub, std::string("ws://127.0.0.1:7002/,") + kLanePub}) {
    auto r = c.replace("private", url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "релей «" + kLaneShown +
                             "» уже записан в полосе public: адрес бывает только в одной полосе — уберите его оттуда "
                             "или оставьте в этом списке только адреса полосы private");
    EXPECT_EQ(lane_rows(c.db), before);
  }
  ASSERT_TRUE(c.run("relays-replace", {{"lane", "private"}, {"clear", ""}}));
  auto elsewhere = c.replace("private", kLaneShown);
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().find("уже записан в полосе public"), std::string::npos) << elsewhere.error();

  // A list of separators only would empty the lane: refused as an empty --url is.
  ASSERT_TRUE(c.replace("private", kLanePriv));
  const LaneRows kept = lane_rows(c.db);
  for (const char* url : {",", " , ,", ""}) {
    auto r = c.replace("private", url);
    ASSERT_FALSE(r) << "«" << url << "»";
    EXPECT_EQ(r.error(), *url ? "--url: в списке нет ни одного адреса релея (очистить полосу — --clear)"
                              : "нужна опция --url");
    EXPECT_EQ(lane_rows(c.db), kept);
  }

  // chat-watch has no lane of its own: the two lanes' rows shown alike are refused before any
  // key is opened or relay reached.
  auto watch = c.run("chat-watch", {{"password", "не-важен"}, {"relays", kLaneShown}, {"seconds", "1"}});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), "адрес релея: в адресе «" + kLaneShown +
                               "» пароль скрыт («***»), а так показаны несколько сохранённых релеев — какой из них, "
                               "не понять: введите адрес с паролем целиком");
}

TEST(ShownForms, DesktopAddNamesTheLaneOfTheRowItStandsFor) {
  twtest::DesktopNode n;
  for (const auto& r : n.call("relays_list").json()) ASSERT_TRUE(n.call("relay_remove", {{"id", r["id"]}}).ok);
  auto add = [&](const std::string& url, const char* lane) { return n.call("relay_add", {{"url", url}, {"lane", lane}}); };
  auto rows = [&] {
    auto db = n.state->db.lock();
    return lane_rows(**db);
  };
  ASSERT_TRUE(add(kLanePub, "public").ok);
  auto second = add(kLanePriv, "private");
  ASSERT_TRUE(second.ok) << second.payload;
  for (const auto& r : second.json()) EXPECT_EQ(r["url"], kLaneShown);
  const LaneRows both = {{kLanePub, "public"}, {kLanePriv, "private"}};

  // Each lane's shown row is already there; nothing moves between the lanes.
  for (const char* lane : {"private", "public"}) {
    auto again = add(kLaneShown, lane);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.payload, "Такой релей уже добавлен") << lane;
    EXPECT_EQ(rows(), both);
  }
  // The private row gone, the shown form stands for the public row: named, not "added".
  const int64_t private_id = second.json()[1]["id"];
  ASSERT_TRUE(n.call("relay_remove", {{"id", private_id}}).ok);
  auto other = add(kLaneShown, "private");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.payload,
            "Такой релей уже добавлен в полосу public: адрес бывает только в одной полосе — смените полосу у той строки");
  EXPECT_EQ(add(kLanePub, "private").payload, other.payload);
  EXPECT_EQ(rows(), (LaneRows{{kLanePub, "public"}}));

  // Two private rows shown alike: refused, naming the lane.
  ASSERT_TRUE(add(kLanePriv, "private").ok);
  ASSERT_TRUE(add(kLanePriv2, "private").ok);
  auto twice = add(kLaneShown, "private");
  EXPECT_FALSE(twice.ok);
  EXPECT_NE(twice.payload.find("несколько сохранённых релеев полосы private"), std::string::npos) << twice.payload;
  EXPECT_EQ(rows().size(), 3u);
}

TEST(ShownForms, DesktopStoreSealedUnderAnotherKeyIsNamed) {
  twtest::PackNode n;
  {
    // What the store settings hold after the node's key changed: sealed under the key before.
    tw::Secret32 before;
    before.data()[0] = 0x5a;
    tw::BlobConfig c = tw::default_blob_config();
    c.kind = "http";
    c.base = "http://127.0.0.1:9/pin";
    c.proxy = "http://pxu:Zq9proxy@127.0.0.1:9";
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::save_blob_config(**db, before, c, "", ""));
  }
  const std::string record = n.meta(tw::kBlobStoreKey).value_or("");
  auto status = n.keyed("blob_status");
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.payload,
            "секреты хранилища запечатаны другим ключом и этим ключом узла не открываются (ключ сменился?) — введите "
            "заново адреса с паролем (proxy) и секретный ключ или токен, если они были заданы");
  for (const auto& proxy : {tw::Json(nullptr), tw::Json("http://pxu:***@127.0.0.1:9")}) {
    tw::Json args = {{"kind", "http"}, {"token", "T"}};
    if (!proxy.is_null()) args["proxy"] = proxy;
    auto set = n.keyed("blob_set", args);
    EXPECT_FALSE(set.ok) << args.dump();
    EXPECT_EQ(set.payload,
              "proxy: пароль в адресе «http://pxu:***@127.0.0.1:9» не открывается этим ключом узла (запечатан другим "
              "или не сохранён) — введите адрес с паролем заново");
    EXPECT_EQ(n.meta(tw::kBlobStoreKey).value_or(""), record);
  }
  auto again = n.keyed("blob_set", {{"kind", "http"}, {"token", "T"}, {"proxy", "http://pxu:Zq9again@127.0.0.1:9"}});
  ASSERT_TRUE(again.ok) << again.payload;
  auto reread = n.keyed("blob_status");
  ASSERT_TRUE(reread.ok) << reread.payload;
  EXPECT_TRUE(reread.json()["hasToken"].get<bool>());
}
