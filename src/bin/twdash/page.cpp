// The static page: no script, no outside resource, a dark theme; reloads every 300 seconds.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dash.hpp"

namespace tw::twdash {

// Goes over the bytes once, so UTF-8 sequences pass unchanged and text that is already escaped
// gets escaped again: call it once, on raw text. Both quote characters are replaced too, which
// lets the result stand inside a quoted attribute.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// A badge's second class picks its colour; only [a-z0-9-] may stand there.
std::string badge_class(std::string_view action) {
  // One bad character drops the whole name, not just that character: "mute" comes back as it is,
  // "Mute" gives an empty string, and the badge then keeps the plain act style.
  if (action.empty()) return {};
  for (char c : action)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return {};
  return std::string(action);
}

// A get of a string from a null or a number would throw and lose the whole page; here such a value
// becomes an empty cell.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Serves both the decisions and the attestations table, which have four columns each. It escapes
// the four texts itself, so callers pass them raw. The class goes in without escaping because the
// characters badge_class lets through have no meaning in HTML.
std::string action_row(const std::string& at, const std::string& action, const std::string& key,
                       const std::string& last) {
  return fmt::format(
      "<tr><td class=\"muted\">{}</td><td><span class=\"act {}\">{}</span></td><td class=\"mono\">{}</td><td>{}</td></tr>",
      html_escape(at), badge_class(action), html_escape(action), html_escape(key), html_escape(last));
}

}  // namespace

// Builds the five table bodies first, then appends the page from top to bottom and drops each body
// into its table. Rows keep the order the Dashboard gives them; nothing is sorted or cut here.
// Text from the data has to pass html_escape or action_row on its way into the page.
std::string render_page(const Dashboard& d) {
  std::string reasons, blocks, decisions, attestations, payments;
  for (const auto& r : d.topReasons)
    reasons += fmt::format("<tr><td>{}</td><td class=\"num\">{}</td></tr>", html_escape(r.reason), r.count);
  // The colspan of a placeholder row equals the column count of its table head further down: 2 for
  // reasons and blocks, 4 for the other three. Change them together.
  if (reasons.empty()) reasons = "<tr><td colspan=\"2\" class=\"muted\">за окно отказов не было</td></tr>";
  for (const auto& b : d.blockedKeys)
    blocks += fmt::format("<tr><td class=\"mono\">{}</td><td>{}</td></tr>", html_escape(b.pubkey), html_escape(b.since));
  if (blocks.empty()) blocks = "<tr><td colspan=\"2\" class=\"muted\">нет активных блокировок</td></tr>";
  for (const auto& r : d.recentDecisions) decisions += action_row(r.at, r.action, r.pubkey, r.reason);
  if (decisions.empty()) decisions = "<tr><td colspan=\"4\" class=\"muted\">решений не было</td></tr>";
  for (const auto& a : d.attestations) {
    // Comparing with Json(true) makes a null or a string count as not true, without a type error.
    // So ok true with readBack null reads as published, but not as confirmed.
    std::string status = a.ok != Json(true)          ? "не опубликовано"
                         : a.readBack == Json(true) ? "опубликовано, чтение подтверждено"
                                                     : "опубликовано";
    // Refused for good by every relay that did not serve it: nothing is pending.
    if (!a.refused.empty() && a.pending.empty()) status = "отклонено релеями";
    // With A pending and B refused, an unpublished entry reads "не опубликовано; ждут релеи: A;
    // отказали окончательно: B (reason)". With nobody pending it reads "отклонено релеями; отказ
    // окончательный: B (reason)".
    if (!a.pending.empty()) status += fmt::format("; ждут релеи: {}", fmt::join(a.pending, ", "));
    if (!a.refused.empty()) {
      std::vector<std::string> told;
      for (const Refusal& r : a.refused) told.push_back(fmt::format("{} ({})", r.relay, r.reason));
      status += fmt::format("; {}: {}", a.pending.empty() ? "отказ окончательный" : "отказали окончательно",
                            fmt::join(told, ", "));
    }
    // Relay names and their reasons are still raw inside status; action_row escapes the finished
    // string. Escaping them earlier would show the entities as text.
    attestations += action_row(a.at, text_of(a.action), a.target, status);
  }
  if (attestations.empty())
    attestations = "<tr><td colspan=\"4\" class=\"muted\">attestations не публиковались</td></tr>";
  // The slots cell puts used before bought, so 3 used of 10 shows as 3/10. A payment without a
  // payer gets a dash.
  for (const auto& p : d.payments.recent)
    payments += fmt::format(
        "<tr><td class=\"mono\">{}</td><td class=\"num\">{}/{}</td><td class=\"num\">{}</td><td class=\"mono\">{}</td></tr>",
        html_escape(p.hash), p.used, p.slots, p.sats, p.payer ? html_escape(*p.payer) : std::string("—"));
  if (payments.empty()) payments = "<tr><td colspan=\"4\" class=\"muted\">чеков пока не было</td></tr>";

  // Escaped once here for its two uses, the title and the heading.
  const std::string relay = html_escape(d.relay);
  std::string s;
  s += "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">\n";
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // These 300 seconds are the "5 минут" named in the subtitle below; change both together.
  s += "<meta http-equiv=\"refresh\" content=\"300\">\n";
  s += fmt::format("<title>Модерация релея {}</title>\n", relay);
  s += "<style>\n";
  // The style rules are appended as plain strings: fmt::format would take their braces for
  // replacement fields. A rule that needs a value must double its literal braces.
  s += "body{font-family:system-ui,Segoe UI,Roboto,sans-serif;background:#0d1017;color:#dbe3f0;margin:0;padding:24px}\n";
  s += "h1{font-size:20px;margin:0 0 4px} h2{font-size:14px;margin:18px 0 8px;color:#9fb0cc;text-transform:uppercase;letter-spacing:.4px}\n";
  s += ".sub{color:#7f8ea8;font-size:12px;margin-bottom:16px}\n";
  // Fits as many columns of at least 240px as the width allows. An 800px viewport leaves 752px
  // inside the body padding, enough for three: 3 * 240 + 2 * 12 = 744.
  s += ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(240px,1fr));gap:12px}\n";
  s += ".card{background:#141a24;border:1px solid #232c3a;border-radius:10px;padding:14px}\n";
  s += ".num{font-variant-numeric:tabular-nums;text-align:right}\n";
  s += "table{width:100%;border-collapse:collapse;font-size:12.5px}\n";
  s += "th,td{padding:5px 6px;border-bottom:1px solid #1e2733;text-align:left;vertical-align:top}\n";
  s += "th{color:#8ea0bd;font-weight:600}\n";
  s += ".muted{color:#7f8ea8} .mono{font-family:ui-monospace,monospace;font-size:11.5px}\n";
  s += ".act{padding:1px 7px;border-radius:999px;background:#22314a;color:#a9c2ff}\n";
  // The second class is the action name as badge_class returns it, so a new colour needs a rule
  // with exactly that name. An action without a rule, such as warn, keeps the blue of the act
  // class.
  s += ".act.block,.act.mute{background:#40222c;color:#ffb4c0} .act.pay{background:#26391f;color:#bde8a0} .act.clear{background:#1f3936;color:#a8e6dc}\n";
  s += ".foot{margin-top:18px;color:#6b7a94;font-size:11.5px}\n";
  s += "</style></head><body>\n";
  s += fmt::format("<h1>Модерация релея {}</h1>\n", relay);
  s += fmt::format("<div class=\"sub\">автогенерация {}; обновляется каждые 5 минут; правила — params.v1</div>\n",
                   html_escape(d.generatedAt));
  s += "<div class=\"grid\">\n";
  s += "  <div class=\"card\"><h2>Всего</h2>\n";
  s += fmt::format(
      "    <div>принято: <b class=\"num\">{}</b></div><div>отклонено: <b class=\"num\">{}</b></div><div>решений модерации: <b class=\"num\">{}</b></div>\n",
      d.totals.accept, d.totals.reject, d.totals.moderate);
  s += "  </div>\n";
  s += fmt::format("  <div class=\"card\"><h2>За {} ч</h2>\n", d.windowHours);
  s += fmt::format("    <div>принято: <b class=\"num\">{}</b></div><div>отклонено: <b class=\"num\">{}</b></div>\n",
                   d.window.accept, d.window.reject);
  s += "  </div>\n";
  s += "  <div class=\"card\"><h2>Ограничения</h2>\n";
  s += fmt::format("    <div>заблокировано ключей: <b class=\"num\">{}</b></div>\n", d.moderation.blocked);
  s += fmt::format("    <div>в mute сейчас: <b class=\"num\">{}</b></div>\n", d.moderation.muted);
  s += fmt::format("    <div>в throttle сейчас: <b class=\"num\">{}</b></div>\n", d.moderation.throttled);
  s += "  </div>\n";
  s += "  <div class=\"card\"><h2>Релеи-партнёры</h2>\n";
  s += fmt::format("    <div>целей под сигналами: <b class=\"num\">{}</b></div>\n", d.peerActions.targets);
  s += fmt::format("    <div>mute по attestations: <b class=\"num\">{}</b></div>\n", d.peerActions.activeMutes);
  s += fmt::format("    <div>block по attestations: <b class=\"num\">{}</b></div>\n", d.peerActions.activeBlocks);
  s += "  </div>\n";
  s += "  <div class=\"card\"><h2>Pay-to-relay</h2>\n";
  s += fmt::format("    <div>чеков выдано: <b class=\"num\">{}</b></div>\n", d.payments.issued);
  s += fmt::format(
      "    <div>слотов продано: <b class=\"num\">{}</b> · израсходовано: <b class=\"num\">{}</b></div>\n",
      d.payments.slotsSold, d.payments.slotsUsed);
  s += fmt::format("    <div>сатоши: <b class=\"num\">{}</b></div>\n", d.payments.sats);
  s += "  </div>\n";
  s += "</div>\n";
  s += "<div class=\"grid\" style=\"margin-top:14px\">\n";
  // The rows go in as an argument, not as part of the format string, so braces in a reason are
  // printed as they are. They are finished HTML by now and must not be escaped again.
  s += fmt::format(
      "  <div class=\"card\"><h2>Причины отказов (окно)</h2><table><thead><tr><th>причина</th><th class=\"num\">шт.</th></tr></thead><tbody>{}</tbody></table></div>\n",
      reasons);
  s += fmt::format(
      "  <div class=\"card\"><h2>Активные блокировки</h2><table><thead><tr><th>ключ</th><th>с</th></tr></thead><tbody>{}</tbody></table></div>\n",
      blocks);
  s += "</div>\n";
  s += "<div class=\"card\" style=\"margin-top:14px\"><h2>Последние решения модерации</h2>\n";
  s += fmt::format(
      "<table><thead><tr><th>когда</th><th>решение</th><th>ключ</th><th>причина</th></tr></thead><tbody>{}</tbody></table></div>\n",
      decisions);
  s += "<div class=\"card\" style=\"margin-top:14px\"><h2>Attestations релея (kind 30078)</h2>\n";
  // Unlike the decisions table above, this piece leaves its card open; the note appended next
  // closes both itself and the card.
  s += fmt::format(
      "<table><thead><tr><th>когда</th><th>действие</th><th>цель</th><th>статус</th></tr></thead><tbody>{}</tbody></table>\n",
      attestations);
  s += "<div class=\"muted\" style=\"margin-top:6px\">Все attestations лежат в самом релее — их можно проверить любым Nostr-клиентом.</div></div>\n";
  s += "<div class=\"card\" style=\"margin-top:14px\"><h2>Платежи</h2>\n";
  s += fmt::format(
      "<table><thead><tr><th>чек</th><th class=\"num\">слоты</th><th class=\"num\">сатоши</th><th>плательщик</th></tr></thead><tbody>{}</tbody></table></div>\n",
      payments);
  // This sentence is a promise to the page's readers: check any new card or column against it.
  s += "<div class=\"foot\">Публикуются только агрегаты и решения, которые и так видны в релее (mute/block/clear/pay). Адреса и служебные данные модерации не раскрываются.</div>\n";
  s += "</body></html>";
  return s;
}

}  // namespace tw::twdash
