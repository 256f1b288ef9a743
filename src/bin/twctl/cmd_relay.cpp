// relays-list, relays-replace, relay-timeout-get, relay-timeout-set, event-publish.
#include "actions/publish.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "crypto/keys.hpp"
#include "keystore/keystore.hpp"
#include "relay/relays.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace tw::cli {
namespace {

Result<Json> relays_list_cmd(CommandContext& ctx) {
  TW_TRY(Stmt st, ctx.db.prepare("SELECT url, can_read, can_write, status, latency_ms, lane FROM relays ORDER BY id"));
  Json relays = Json::array();
  for (;;) {
    // step gives true while there is a row and false at the end. An error in the middle returns at
    // once, so a partly read list is not shown as a whole one.
    TW_TRY(bool row, st.step());
    if (!row) break;
    Json r = Json::object();
    // A relay address can carry a user name and password; they are hidden before the address is
    // printed.
    r["url"] = hide_url_userinfo(st.text(0));
    r["read"] = st.i64(1) != 0;
    r["write"] = st.i64(2) != 0;
    r["status"] = st.text(3);
    // A NULL latency stays null in the answer, so it can't be mistaken for a measured 0 ms.
    r["latencyMs"] = st.is_null(4) ? Json(nullptr) : Json(st.i64(4));
    r["lane"] = st.text(5);
    relays.push_back(std::move(r));
  }
  return Json{{"relays", std::move(relays)}};
}

Result<Json> relays_replace_cmd(CommandContext& ctx) {
  std::string lane = option_text(ctx, "lane").value_or("public");
  if (lane != "public" && lane != "private") return err("--lane должен быть public или private");
  std::vector<std::string> urls;
  // With --clear the list stays empty and --url is not read at all, even when it is given. This is
  // the only way to pass an empty list to relays_replace.
  if (!option_present(ctx, "clear")) {
    TW_TRY(std::string text, required_option(ctx, "url"));
    urls = split_list(text);
    // Only separators: that would empty the lane, which takes --clear.
    if (urls.empty()) return err("--url: в списке нет ни одного адреса релея (очистить полосу — --clear)");
  }
  // The full addresses are stored, credentials included; only the copy built below for the answer
  // hides them.
  TW_CHECK(relays_replace(ctx.db, urls, lane));
  Json shown = Json::array();  // as relays-list shows them: no password
  for (const auto& url : urls) shown.push_back(hide_url_userinfo(url));
  return Json{{"lane", lane}, {"ok", true}, {"relays", std::move(shown)}};
}

// Shared by the get and set commands so that both answer in the same shape. The sum counts the
// fast step once and the slow one twice: 1000 and 4000 give 1000 + 2 * 4000 = 9000.
Json timeouts_value(uint64_t fast, uint64_t slow) {
  return Json{{"fastMs", fast},
              {"slowMs", slow},
              {"sumMs", fast + 2 * slow},
              {"min", kRelayTimeoutMin},
              {"max", kRelayTimeoutMax},
              {"defaultFastMs", kRelayTimeoutFastDefault},
              {"defaultSlowMs", kRelayTimeoutSlowDefault}};
}

Result<Json> relay_timeout_get_cmd(CommandContext& ctx) {
  auto [fast, slow] = relay_timeouts(ctx.db);
  return timeouts_value(fast, slow);
}

Result<Json> relay_timeout_set_cmd(CommandContext& ctx) {
  auto fast_text = option_text(ctx, "fast");
  if (!fast_text) return err("--fast: укажите быструю ступень в мс (500..30000)");
  auto fast = parse_u64(trim_ws(*fast_text));
  if (!fast) return err("--fast: нужно целое число мс");
  // Without --slow the slow step already in force is read back and passed along, so changing the
  // fast step alone leaves it as it was.
  uint64_t slow = 0;
  if (auto slow_text = option_text(ctx, "slow")) {
    auto parsed = parse_u64(trim_ws(*slow_text));
    if (!parsed) return err("--slow: нужно целое число мс");
    slow = *parsed;
  } else {
    slow = relay_timeouts(ctx.db).second;
  }
  // The answer is built from the pair this call returns, not from the numbers typed. The limits
  // are not tested in this handler either; a refusal comes from the call.
  TW_TRY(auto stored, relay_timeouts_set(ctx.db, *fast, slow));
  return timeouts_value(stored.first, stored.second);
}

Result<Json> event_publish_cmd(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(std::string kind_text, required_option(ctx, "kind"));
  auto kind = parse_u64(kind_text);
  if (!kind) return errf("--kind: {}", kind.error());
  std::string content = option_text(ctx, "content").value_or("");
  Tags tags = option_tags(ctx, "tags").value_or(Tags{});
  // A blank --pay adds no tag; one with text must contain a colon.
  if (auto pay = option_text(ctx, "pay")) {
    std::string_view p = trim_ws(*pay);
    if (!p.empty()) {
      // The split is at the first colon and both halves are trimmed: "ab : cd:ef" gives "ab" and
      // "cd:ef". The tag is appended after those from --tags.
      auto colon = p.find(':');
      if (colon == std::string_view::npos) return err("--pay: нужен вид HASH:PREIMAGE");
      tags.push_back({"tarnwick-pay", std::string(trim_ws(p.substr(0, colon))),
                      std::string(trim_ws(p.substr(colon + 1)))});
    }
  }
  auto keys = keystore_open(ctx.data_dir, password);
  // The local password is zeroed before the result is tested, so it is wiped also when the
  // keystore refuses it. Keep this line ahead of the return below.
  secure_zero(password.data(), password.size());
  if (!keys) return Error{keys.error()};
  PublishOptions options;
  options.pow_bits = option_u32(ctx, "pow-bits");
  options.use_cache = !option_present(ctx, "no-cache");
  options.auto_retry = !option_present(ctx, "no-retry");
  TW_TRY(PublishReport report,
         sign_and_publish_event(ctx.db, ctx.data_dir, *keys, *kind, std::move(tags), std::move(content), options));
  Json out = to_generic(to_json(report));
  // There is no --publish switch to test here: this command always publishes, so the relay answers
  // are always looked at.
  warn_unpublished(out.value("relays", Json()));
  warn_ahead(out);
  return out;
}

const Registrar reg_relays_list("relays-list", relays_list_cmd);
const Registrar reg_replace("relays-replace", relays_replace_cmd);
const Registrar reg_timeout_get("relay-timeout-get", relay_timeout_get_cmd);
const Registrar reg_timeout_set("relay-timeout-set", relay_timeout_set_cmd);
const Registrar reg_publish("event-publish", event_publish_cmd);

}  // namespace
}  // namespace tw::cli
