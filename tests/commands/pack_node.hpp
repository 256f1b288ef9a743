// A desktop node with an unlocked session and helpers for the pack, file and photo tests.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "db/meta.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_journal.hpp"
#include "keystore/keystore.hpp"
#include "pack/manifest.hpp"
#include "node_fixture.hpp"

namespace twtest {

// A JSON list of two-text arrays (a braced list of pairs would read as an object).
inline tw::Json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
  tw::Json a = tw::Json::array();
  for (const auto& [k, v] : list) a.push_back(tw::Json::array({k, v}));
  return a;
}

struct PackNode : DesktopNode {
  static constexpr const char* kPassword = "пароль-пакета";

  PackNode() {
    make_keystore(kPassword);
    auto u = call("unlock_session", {{"password", kPassword}});
    if (!u.ok) throw std::runtime_error(u.payload);
  }

  // A command with the empty password of an open session plus the given arguments.
  Outcome keyed(const std::string& name, tw::Json args = tw::Json::object()) {
    args["password"] = "";
    return call(name, std::move(args));
  }

  void save_pack() {
    auto r = keyed("pack_save", {{"sections", pairs({{"summary", "Обо мне"}, {"projects", "Проекты"}})}});
    if (!r.ok) throw std::runtime_error(r.payload);
  }

  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = dir.path / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  // Adds a document and returns its entry.
  tw::Json add_file(const std::string& name, const std::string& bytes) {
    auto r = keyed("pack_file_add", {{"path", file(name, bytes).string()}});
    if (!r.ok) throw std::runtime_error(r.payload);
    return r.json();
  }

  // A grant of `scope` (and `files`) from this node's pack to `to`, stored as `to` received it.
  tw::BuiltGrant grant_to(PackNode& to, const std::vector<std::string>& scope,
                          const std::optional<std::vector<std::string>>& files = std::nullopt) {
    auto own = tw::keystore_open(state->data_dir, kPassword);
    auto other = tw::keystore_open(to.state->data_dir, kPassword);
    if (!own || !other) throw std::runtime_error("ключ узла не открылся");
    auto m = tw::pack_manifest_from_file(state->data_dir);
    if (!m) throw std::runtime_error("манифест пакета не прочитан");
    auto g = tw::build_grant(state->data_dir, *own, tw::pubkey_hex(*other), m->id, scope, 3600, files);
    if (!g) throw std::runtime_error(g.error());
    auto db = to.state->db.lock();
    if (!db) throw std::runtime_error(db.error());
    if (auto st = tw::upsert_grant(**db, g->payload, "received", "active"); !st) throw std::runtime_error(st.error());
    return std::move(*g);
  }

  void exec(const std::string& sql) {
    auto db = state->db.lock();
    auto st = (*db)->exec(sql.c_str());
    if (!st) throw std::runtime_error(st.error());
  }

  std::optional<std::string> meta(const char* key) {
    auto db = state->db.lock();
    return tw::meta_get(**db, key);
  }

  void set_meta(const char* key, const std::string& value) {
    auto db = state->db.lock();
    if (auto st = tw::meta_set(**db, key, value); !st) throw std::runtime_error(st.error());
  }
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace twtest
