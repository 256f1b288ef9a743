/*
 * Counts the relays that accepted a private publish, words the result as one line, and writes it
 * as JSON.
 */
#include "records/publish_summary.hpp"

#include <fmt/format.h>

namespace tw {

PublishSummary private_publish_summary(std::vector<RelayPublishResult> results) {
  PublishSummary s;
  for (const auto& r : results) s.okCount += r.publishOk ? 1 : 0;
  s.total = results.size();
  s.summary = fmt::format(
      "принято релеями: {} из {}; чтение обратно подтвердит получатель (NIP-42: отправитель прочитать не может)",
      s.okCount, s.total);
  // Moved last, because the count and the total above still read results.
  s.relays = std::move(results);
  return s;
}

OJson to_json(const PublishSummary& s) {
  OJson o = OJson::object();
  o["okCount"] = s.okCount;
  o["total"] = s.total;
  o["readBack"] = s.readBack;
  o["summary"] = s.summary;
  o["relays"] = to_json(s.relays);
  return o;
}

// Goes through the ordered form, so both JSON forms carry the same members.
Json to_value(const PublishSummary& s) { return to_generic(to_json(s)); }

}  // namespace tw
