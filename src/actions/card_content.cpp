/*
 * Turns the worker and company rows into the JSON text of a published card, and takes the two
 * sides back out of such text. The full sides sit under `tarnwick`, while the top-level name,
 * about and location repeat one of them.
 */
#include "actions/card_content.hpp"

#include "files/photo.hpp"
#include "pack/manifest.hpp"
#include "util/text.hpp"

namespace tw {

std::string build_card_content(Db& db, std::string_view did, const std::optional<ProfileRow>& worker,
                               const std::optional<CompanyRow>& company, bool extras) {
  const bool use_worker = profile_present(worker);
  const bool use_company = company_present(company);

  Json t = Json::object();
  t["v"] = kCardContentVersion;
  t["did"] = std::string(did);
  Json worker_obj;
  if (use_worker) {
    worker_obj = card_fields_to_json(*worker);
    t["worker"] = worker_obj;
  }
  if (use_company) t["employer"] = company_fields_to_json(*company);

  Json root = Json::object();
  // The worker side wins when both cards are present; the company fills these three members only
  // when there is no worker.
  if (use_worker) {
    root["name"] = std::string(trim_ws(worker->headline));
    // Read from the built object, not the row, so a blank about already carries the line made from
    // roles and skills.
    root["about"] = worker_obj["about"];
    root["location"] = std::string(trim_ws(worker->location));
  } else if (use_company) {
    root["name"] = std::string(trim_ws(company->name));
    root["about"] = std::string(trim_ws(company->about));
    auto cities = split_card_list(company->cities);
    root["location"] = cities.empty() ? std::string() : cities.front();
  } else {
    root["name"] = "";
    root["about"] = "";
    root["location"] = "";
  }
  root["tarnwick"] = std::move(t);

  if (extras) {
    if (auto manifest = stored_pack_manifest(db)) root["pack"] = serialize_pack_manifest(*manifest);
    if (auto photo = read_public_photo(db); photo && photo->enabled) root["picture"] = photo->data_url;
  }
  return dump_compact(root);
}

Json parse_card_sides(std::string_view content) {
  Json out = Json::object();
  auto v = parse_json(content);
  if (!v || !v->is_object()) return out;
  auto t = v->find("tarnwick");
  if (t == v->end() || !t->is_object()) return out;
  // Copied without a type check, so a side can be a string or null; card_fields_from_json turns
  // those into a default row.
  if (auto w = t->find("worker"); w != t->end()) out["worker"] = *w;
  if (auto e = t->find("employer"); e != t->end()) out["employer"] = *e;
  return out;
}

}  // namespace tw
