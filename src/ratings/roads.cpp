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
    TW_TRY(PublishReport rep, sign_and_publish_event(db, data_dir, keys, kind, tags, content, opts));
    RatingPublish p;
    p.event = std::move(rep.event);
    p.relays = to_json(rep.relays);
    p.pow = to_json(rep.pow);
    p.published_count = rep.publishedCount;
    return p;
  };
  r.ingest_commit = [](Db& db, const Event& ev) { return ingest_rating_commit(db, ev, "local"); };
  r.ingest_reveal = [](Db& db, const Event& ev) { return ingest_rating_reveal(db, ev, "local"); };
  r.recompute = [](Db& db, int64_t now) { (void)recompute_profile_rating(db, now); };
  return r;
}

}  // namespace tw
