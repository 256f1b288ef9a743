// Issuing qualifications (kind 30081, optionally with an SD-JWT credential) and publishing
// the issuer's status list (kind 30082).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "actions/publish.hpp"
#include "actions/publish_cards.hpp"
#include "db/db.hpp"
#include "sdjwt/jwt.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kSignedNote = "событие подписано; добавьте --publish, чтобы отправить в релеи";
inline constexpr const char* kStatusListNote = "tarnwick status list (IETF Token Status List: deflate + base64url)";

// The five types in their order; "certificate" is the default.
const std::vector<std::string>& qualification_types();

struct QualsIssueRequest {
  std::string password;
  std::string subject;  // 64 lower-case hex
  std::string title;    // trimmed
  std::string qtype = "certificate";
  std::string slug;
  std::string status = "active";
  std::vector<std::string> tags;
  int64_t valid_days = 0;
  std::string issuer_name;
  std::string domain;
  bool sd = false;
  sdjwt::ClaimInput extra_claims;  // the --claim pairs
  std::optional<std::string> vc_out;
  std::optional<std::string> did_web;
  bool publish = false;
  PublishOptions publish_options;
};

// The compact kind 30081 content.
std::string qualification_content(const QualsIssueRequest& r, int64_t now, int64_t valid_until);
Tags qualification_tags(const std::string& slot, const QualsIssueRequest& r, int64_t valid_until);
sdjwt::ClaimInput qualification_claims(const QualsIssueRequest& r);

// "key=value;…" pieces; "--claim «{}»: нужен вид key=value" for a piece without "=".
Result<sdjwt::ClaimInput> parse_claim_pairs(std::string_view text);

// The whole command after option reading: prints the signed or the published shape.
Result<Json> quals_issue(Db& db, const std::filesystem::path& data_dir, const QualsIssueRequest& r, int64_t now);

struct StatusSetRequest {
  std::string password;
  bool init = false;
  std::optional<std::string> revoke;
  std::optional<std::string> restore;
  bool publish = false;
  PublishOptions publish_options;
};

// The key is opened before the registry changes; the registry is saved before signing.
Result<Json> quals_status_set(Db& db, const std::filesystem::path& data_dir, const StatusSetRequest& r, int64_t now);

}  // namespace tw
