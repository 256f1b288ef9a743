// twctl's command frame: the context a handler gets and how handlers register.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys.hpp"
#include "db/db.hpp"
#include "relay/fetch.hpp"
#include "relay/poll_fanout.hpp"
#include "relay/fetch.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::cli {

using OptionMap = std::map<std::string, std::string>;

struct CommandContext {
  std::string command;
  Db& db;
  std::filesystem::path data_dir;
  OptionMap options;
};

using Handler = std::function<Result<Json>(CommandContext&)>;

// Each command file registers its handlers at start-up:
//   static const tw::cli::Registrar reg_x("identity-status", handler);
struct Registrar {
  Registrar(const char* name, Handler h);
};

// The node's key for the public reads' NIP-42 from --password (the option is zeroed): with one
// given and not empty, its derivation starts at once beside the reads, so no relay waits for it
// within its time-outs; else none and the read goes on without it.
std::unique_ptr<KeySource> reader_keys(CommandContext& ctx);
// A read given --password names a wrong one (the keystore's refusal) whatever the relays asked,
// once it is done: `shown` is the read's own outcome otherwise.
Result<Json> with_key_told(KeySource* keys, Result<Json> shown);

// Lines for the user beside the result: "предупреждение: {line}" on standard error.
void print_warnings(const std::vector<std::string>& lines);

// What a read from `relays` readable relays says of those that did not answer (`missed`): with
// none answering (or none to ask) the read fails, "{what} не прочитаны: …" with each relay's
// reason; otherwise each relay that did not answer is a warning line.
Status told_relay_reads(std::string_view what, uint64_t relays, const std::vector<RelayMiss>& missed);
// The same for a fetch whose answer is `shown`: when the read fails after relays were asked,
// `shown` (what was read and stored) is printed on standard output before the error.
Result<Json> told_relay_reads(std::string_view what, uint64_t relays, const std::vector<RelayMiss>& missed,
                              Result<Json> shown);

// A publish no relay took, its relay records ({url, publishOk, publishMessage}, as printed): one
// warning line naming each relay's answer. When one took it, a line for each relay that did not
// publish it (publishOk false: refused, no answer, or answered OK but does not serve the event).
void warn_unpublished(const Json& relays);
// The lines of a publish answer's "aheadWarnings": known versions dated too far ahead to follow.
void warn_ahead(const Json& out);

// The registered handlers by name.
const std::map<std::string, Handler>& command_table();

}  // namespace tw::cli
