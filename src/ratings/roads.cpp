// The real roads of the rating operations: the node's signed publisher and the rating ingest.
#include "actions/publish.hpp"
#include "cards/ratings.hpp"
#include "ratings/commit_reveal.hpp"

namespace tw {

RatingRoads default_rating_roads() {
  RatingRoads r;
  r.publish = [](DbAccess& db, const std::filesystem::path& data_dir, const KeyPair& keys, uint64_t kind, const Tags& tags,
                 const std::string& content, std::optional<uint32_t> pow_bits) -> Result<RatingPublish> {
    PublishOptions opts;
    opts.pow_bits = pow_bits;
    opts.use_cache = false;
    opts.auto_retry = true;
    // A failed publish leaves here with its error, before any field of the answer is filled.
    TW_TRY(PublishReport rep, sign_and_publish_event(db, data_dir, keys, kind, tags, content, opts));
    RatingPublish p;
    p.event = std::move(rep.event);
    // Has to run before rep.relays is moved into p.results below; after the move the JSON list
    // would have nothing to read.
    p.relays = to_json(rep.relays);
    p.pow = to_json(rep.pow);
    p.published_count = rep.publishedCount;
    p.results = std::move(rep.relays);
    p.warnings = std::move(rep.warnings);
    p.ahead_warnings = std::move(rep.ahead_warnings);
    return p;
  };
  r.resend = [](DbAccess& db, const KeyPair& keys, const Event& ev,
                const std::vector<std::string>& urls) -> Result<std::vector<RelayPublishResult>> {
    // Declared outside the lambda so that the rows outlive the database step; the sending below
    // runs after db.with has returned.
    std::vector<RelayRow> listed;
    TW_CHECK(db.with([&](Db& d) -> Status {
      TW_TRY(listed, public_write_relays(d));
      return {};
    }));
    // Walking urls in the outer loop keeps the answers in the caller's order. For urls A, B, C
    // with only C and A listed, the targets are A, C. The break takes one row per URL, even if the
    // list repeats it.
    std::vector<RelayRow> targets;
    for (const auto& u : urls)
      for (const auto& row : listed)
        if (row.url == u) {
          targets.push_back(row);
          break;
        }
    if (targets.empty()) return std::vector<RelayPublishResult>();
    TW_TRY(auto results, publish_to_relays(targets, ev, nullptr, &keys));
    // Counted only where the relay serves this very event.
    for (auto& res : results) {
      // An OK counts only with a verified read-back carrying this event's id. If the relay serves
      // an event with another id, the result turns into notServed and its message is replaced by
      // the read-back's.
      if (res.publishOk && !(res.readBackVerified && res.readBackId == ev.id)) {
        res.notServed = true;
        res.publishOk = false;
        res.publishMessage = "релей ответил OK, но " + res.readBackMessage;
      }
    }
    return results;
  };
  r.ingest_commit = [](Db& db, const Event& ev) { return ingest_rating_commit(db, ev, "local"); };
  r.ingest_reveal = [](Db& db, const Event& ev) { return ingest_rating_reveal(db, ev, "local"); };
  r.recompute = [](Db& db, int64_t now) { (void)recompute_profile_rating(db, now); };
  return r;
}

}  // namespace tw
