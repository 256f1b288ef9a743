/*
 * Turns a free-text request into directory filters with one model call, then runs those filters on
 * the local index. The Db form wraps its handle in a DirectDb and joins the DbAccess form, so both
 * take the same path: length check, model call, plan, query, result. The plan's filters travel
 * back beside the hits.
 */
#include "ai/search.hpp"

#include "util/text.hpp"

namespace tw::ai {

OJson to_json(const AiSearchResult& r) {
  OJson o = OJson::object();
  o["planQuery"] = r.planQuery;
  o["planRemoteOnly"] = r.planRemoteOnly;
  o["planLocation"] = r.planLocation;
  o["explain"] = r.explain;
  OJson hits = OJson::array();
  for (const auto& h : r.hits) hits.push_back(tw::to_json(h));
  o["hits"] = std::move(hits);
  o["reply"] = to_json(r.reply);
  return o;
}

SearchQuery ai_plan_query(const AiSearchPlan& plan) {
  SearchQuery q;
  q.query = plan.q;
  q.location = plan.location;
  q.remote_only = plan.remote;
  q.limit = 30;
  return q;
}

Result<AiSearchResult> ai_plan_search(DbAccess& dba, const std::filesystem::path& data_dir,
                                      const std::string& request, const AiRequestOptions& opts) {
  // Three characters at least, counted as characters, not bytes.
  std::string_view t = trim_ws(request);
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so two Cyrillic letters count
  // 2 although they take 4 bytes.
  for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
  if (chars < 3) return err(kErrShortRequest);
  TW_TRY(AiReply reply, ai_request(data_dir, ai_search_messages(request), opts));
  AiSearchPlan plan = ai_plan_from_answer(reply.content, request);
  // Declared outside the lambda, which fills it by reference because the lambda itself can return
  // only a Status.
  std::vector<SearchHit> hits;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(hits, search_directory(db, ai_plan_query(plan)));
    return {};
  }));
  AiSearchResult r;
  r.planQuery = plan.q;
  r.planRemoteOnly = plan.remote;
  r.planLocation = plan.location;
  r.explain = plan.explain;
  r.hits = std::move(hits);
  r.reply = std::move(reply);
  return r;
}

Result<AiSearchResult> ai_plan_search(Db& db, const std::filesystem::path& data_dir, const std::string& request,
                                      const AiRequestOptions& opts) {
  DirectDb direct(db);
  return ai_plan_search(direct, data_dir, request, opts);
}

}  // namespace tw::ai
