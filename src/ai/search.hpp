// The AI-planned directory search: the model turns a free-text request into filters and the
// search itself runs on the local index.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "ai/ai.hpp"
#include "cards/search.hpp"
#include "db/access.hpp"
#include "db/db.hpp"

namespace tw::ai {

struct AiSearchResult {
  std::string planQuery;
  bool planRemoteOnly = false;
  std::string planLocation;
  std::string explain;
  std::vector<SearchHit> hits;
  AiReply reply;
};
OJson to_json(const AiSearchResult& r);

// The search parameters of a plan: query, location, remote only, 30 hits, both sides.
SearchQuery ai_plan_query(const AiSearchPlan& plan);

Result<AiSearchResult> ai_plan_search(Db& db, const std::filesystem::path& data_dir, const std::string& request,
                                      const AiRequestOptions& opts = {});
// The same with the plan asked for without the database, then the search in one step.
Result<AiSearchResult> ai_plan_search(DbAccess& db, const std::filesystem::path& data_dir,
                                      const std::string& request, const AiRequestOptions& opts = {});

}  // namespace tw::ai
