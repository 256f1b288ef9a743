// How both fronts report the publish of a gift wrap (access request, grant, chat message).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "relay/publish.hpp"
#include "util/json.hpp"

namespace tw {

struct PublishSummary {
  uint64_t okCount = 0;
  uint64_t total = 0;
  uint64_t readBack = 0;  // always 0: the sender cannot read a wrap back from a private relay
  std::string summary;
  std::vector<RelayPublishResult> relays;
};

PublishSummary private_publish_summary(std::vector<RelayPublishResult> results);
OJson to_json(const PublishSummary& s);  // declared order
Json to_value(const PublishSummary& s);

}  // namespace tw
