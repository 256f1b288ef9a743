/*
 * Builds the onboarding checklist for a role from the node's database, keystore and pack, and
 * turns the result into JSON. readiness_report settles the role, gathers card completeness and
 * table counts, adds the items in display order and only then derives the progress figures and the
 * next step from those items. The query helpers read a failed statement as zero or an empty field,
 * so a database error there does not fail the report. The to_json overloads fix the member order,
 * and each to_value passes that same JSON through to_generic.
 */
#include "actions/readiness.hpp"

#include <fmt/format.h>

#include "actions/settings.hpp"
#include "db/meta.hpp"
#include "keystore/keystore.hpp"
#include "pack/manifest.hpp"
#include "pack/ops.hpp"
#include "records/convert.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

// Hint of a card item by its completeness.
std::string card_hint(const Completeness& c, const char* all_done, const char* tail) {
  if (c.missing.empty()) return all_done;
  std::string missing = fmt::format("{}", fmt::join(c.missing, ", "));
  // The ratio appears only from two filled fields on, the same threshold at which the report marks
  // a card done. With 4 of 6 filled the text starts with "Заполнено 4/6" and names the two gaps;
  // with 0 or 1 filled it only lists what is empty.
  if (c.filled > 1) return fmt::format("Заполнено {}/{} полей. Можно добавить: {}. {}", c.filled, c.total, missing, tail);
  return fmt::format("Пусто: {}. {}", missing, tail);
}

// Own kind-0 events of the stored key.
int64_t own_card_events(Db& db, const std::string& pubkey) {
  // The author is bound as a parameter. A failed prepare, a failed step and a missing row all give
  // 0, which the caller takes as "nothing published".
  auto st = db.prepare("SELECT COUNT(*) FROM events WHERE kind = '0' AND author = ?1");
  if (!st) return 0;
  st->bind(1, pubkey);
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->i64(0);
}

// read_autolock_secs gives 0 for a stored zero or negative value, so 0 means the lock is off.
bool autolock_on(Db& db) { return read_autolock_secs(db) > 0; }

// The relays item: done while some write relay may answer; with write relays that none answer,
// the hint says so and why.
std::pair<bool, std::string> relays_item(Db& db, int64_t write_relays, RelaysAnswer live) {
  if (write_relays <= 0) return {false, "Добавьте хотя бы одно релеи с правом записи — иначе события некуда публиковать."};
  // A known live answer wins over the stored statuses; the true here is only a placeholder until
  // the block below replaces it.
  bool answers = live.value_or(true);
  if (!live) {
    const int64_t offline =
        count_query(db, "SELECT COUNT(*) FROM relays WHERE can_write = 1 AND status = 'offline'");
    // One write relay not marked offline is enough: with 3 write relays, 2 offline still gives
    // true and 3 offline gives false. A relay with any other status, such as one not checked yet,
    // counts as possibly answering.
    answers = offline < write_relays;
  }
  if (answers) return {true, "Есть релеи с записью: публикация и чтение заявок работают."};
  return {false, fmt::format("Релеи с записью есть ({}), но ни один не отвечает: нет сети или релеи недоступны. "
                             "Пока связи нет, карточка не публикуется и заявки не читаются.",
                             write_relays)};
}

}  // namespace

// The first of each pair is a column of the profile table and is pasted into SQL by
// own_card_field; the second is the label shown to the user. The list is built once, so the
// returned reference stays valid while the program runs.
const CardFieldLabels& worker_card_labels() {
  static const CardFieldLabels l = {{"headline", "Специализация"}, {"about", "О себе"},
                                    {"skills", "Навыки"},          {"roles", "Роли"},
                                    {"location", "Город"},         {"salary", "Ожидания по оплате"}};
  return l;
}

// The same pairing for the company table. The order here is also the order in which missing fields
// are named in the hint.
const CardFieldLabels& company_card_labels() {
  static const CardFieldLabels l = {{"name", "Название компании"}, {"about", "О компании и вакансиях"},
                                    {"industry", "Отрасль"},      {"directions", "Направления найма"},
                                    {"cities", "Города"},         {"salary_range", "Бюджет"}};
  return l;
}

// The total comes from the label list, so adding a pair there changes the ratio without further
// edits. Filled plus missing always equals the total.
Completeness card_completeness(Db& db, const char* table, const CardFieldLabels& fields) {
  Completeness c;
  c.total = static_cast<int64_t>(fields.size());
  for (const auto& [column, label] : fields) {
    // A missing row or failed read comes back as an empty string, so a card that was never saved
    // lists every field as missing. A field of only whitespace is missing too.
    if (trim_ws(own_card_field(db, table, column)).empty())
      c.missing.emplace_back(label);
    else
      ++c.filled;
  }
  return c;
}

// The text runs as it stands with nothing bound, and only the first column of the first row is
// read, so pass constant statements.
int64_t count_query(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->i64(0);
}

Result<ReadinessReport> readiness_report(Db& db, const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& role_text, RelaysAnswer live) {
  ReadinessReport r;
  if (role_text) {
    TW_TRY(r.role, parse_role(*role_text));
  } else {
    // Without an explicit role the stored preference decides, and a node that has not chosen one
    // is treated as a worker.
    r.role = ui_prefs_load(db, data_dir).role.value_or("worker");
  }
  r.role_label = role_label(r.role);
  const bool worker_side = r.role == "worker" || r.role == "both";
  const bool employer_side = r.role == "employer" || r.role == "both";

  auto pubkey = meta_get_nonempty(db, "nostr_pubkey");
  // Either trace of a key is enough: a keystore file counts even when the public key is not in
  // meta yet.
  const bool key_present = pubkey.has_value() || keystore_exists(data_dir);

  Completeness worker = card_completeness(db, "profile", worker_card_labels());
  Completeness company = card_completeness(db, "company", company_card_labels());

  int64_t published_count = 0;
  // A stored number of accepting relays is preferred, and a stored 0 is final: the events table is
  // asked only when the value is absent, empty or not a number.
  if (auto v = meta_get_nonempty(db, "profile_publish_relays"); v && parse_i64(*v)) {
    published_count = *parse_i64(*v);
  } else if (pubkey) {
    std::string key = *pubkey;
    std::erase(key, '\'');
    // The fallback knows only that an own card event exists, not how many relays took it, so any
    // number of events becomes 1.
    published_count = own_card_events(db, key) > 0 ? 1 : 0;
  }

  ReadinessCounts& n = r.counts;
  n.relays_write = count_query(db, "SELECT COUNT(*) FROM relays WHERE can_write = 1");
  n.profiles_indexed = count_query(db, "SELECT COUNT(*) FROM profiles");
  n.requests_outgoing = count_query(db, "SELECT COUNT(*) FROM requests WHERE state = 'sent'");
  n.requests_incoming_pending = count_query(db, "SELECT COUNT(*) FROM requests WHERE state = 'pending'");
  n.grants_received = count_query(db, "SELECT COUNT(*) FROM grants WHERE role = 'received' AND state = 'active'");
  // Issued grants whose withdrawal is pending are no longer counted as active.
  n.grants_issued_active =
      pack_withdrawal_pending(db, data_dir)
          ? 0
          : count_query(db, "SELECT COUNT(*) FROM grants WHERE role = 'issued' AND state = 'active'");
  const PackStatus pack = read_pack_status(db, data_dir);
  // A section counts when it has a nonzero size or a known nonzero file count.
  for (const auto& s : pack.sections)
    if (s.size != 0 || (s.files_count && *s.files_count != 0)) ++n.pack_sections;
  n.events = count_query(db, "SELECT COUNT(*) FROM events");
  n.published = published_count > 0;
  n.company_card = company.filled >= 2;

  const bool locked = autolock_on(db);

  // Insertion order matters: the next step is the first suitable item in this order.
  auto add = [&](const char* id, const char* title, bool done, bool optional, const char* view, const char* action,
                 std::string hint) {
    r.items.push_back(ReadinessItem{id, title, std::move(hint), done, optional, view, action});
  };
  add("identity", "Ключ узла создан", key_present, false, "settings", "Ключ и keystore",
      key_present ? "Ключ есть: им подписываются карточка, заявки и гранты. Проверьте, что nsec сохранён офлайн."
                  : "Создайте ключ secp256k1 и сохраните nsec: он восстанавливает узел без пароля.");
  // Two filled fields of six are enough. This item is added for every role, an employer included.
  add("card", "Карточка соискателя заполнена", worker.filled >= 2, false, "profile", "Заполнить карточку",
      card_hint(worker, "Все поля карточки соискателя заполнены — поиск и заявки выглядят убедительно.",
                "Публичный слой видят все — контакты и документы сюда не пишите."));
  // The company card is required for a pure employer but optional when the role is both. Required
  // items are therefore 3 for worker, 3 for both and 4 for employer.
  if (employer_side)
    add("company", "Карточка компании заполнена", company.filled >= 2, r.role == "both", "company",
        "Заполнить карточку компании",
        card_hint(company, "Карточка компании заполнена: кандидат видит, кто и на каких условиях приглашает.",
                  "Это отдельная карточка со своими полями (компания, направления, города, бюджет)."));
  auto [relays_done, relays_hint] = relays_item(db, n.relays_write, live);
  add("relays", "Релеи настроены", relays_done, false, "relays", "Открыть релеи", std::move(relays_hint));
  if (worker_side) {
    add("published", "Карточка опубликована", n.published, true, "profile", "Опубликовать",
        n.published ? fmt::format("Подписанная карточка (kind 0) принята релеями: {}. Такой её видят работодатели.",
                                  published_count)
                    : "Опубликуйте карточку: без kind 0 в релеях вас не найдёт ни один поиск.");
    // Filled sections take precedence over a pack error; the error text is shown only when no
    // section counts as filled.
    add("pack", "Документы собраны", n.pack_sections > 0, true, "pack", "Открыть пакет",
        n.pack_sections > 0 ? fmt::format("В пакете {} заполненных секций — есть что открывать по заявке.", n.pack_sections)
        : pack.error        ? fmt::format("Файл пакета есть, но не читается: {}", *pack.error)
                            : "Соберите резюме и файлы в приватный пакет: их увидят только по вашему одобрению.");
    add("security", "Сессия под защитой", locked, true, "settings", "Настроить сессию",
        locked ? "Автолок включён: пароль забывается после простоя."
               : "Включите автолок, если компьютером пользуетесь не только вы.");
  }
  if (employer_side) {
    add("index", "Индекс карточек синхронизирован", n.profiles_indexed > 0, true, "search", "Синхронизировать",
        n.profiles_indexed > 0 ? fmt::format("В локальном индексе {} карточек.", n.profiles_indexed)
                               : "Синхронизируйте карточки из релеев — поиск работает по локальному индексу.");
    add("request", "Первая заявка отправлена", n.requests_outgoing > 0, true, "search", "Найти исполнителя",
        n.requests_outgoing > 0
            ? fmt::format("Отправлено заявок: {}. Статусы — в разделе «Мои заявки».", n.requests_outgoing)
            : "Найдите исполнителя и отправьте заявку на доступ к приватному резюме.");
    add("grant", "Резюме открыто по гранту", n.grants_received > 0, true, "resumes", "Открыть резюме",
        n.grants_received > 0
            ? fmt::format("Активных грантов: {}. Открывайте резюме в разделе «Резюме».", n.grants_received)
            : "Когда кандидат одобрит заявку, грант появится в узле — так открывается резюме.");
  }

  // Points into r.items, so nothing may be added to that vector from here until the id and hint
  // have been copied.
  const ReadinessItem* next = nullptr;
  for (const auto& it : r.items) {
    ++r.total;
    if (it.done) ++r.done;
    if (!it.optional) {
      ++r.required_total;
      if (it.done) ++r.required_done;
      // Keeps the first undone required item; later ones do not replace it.
      if (!it.done && !next) next = &it;
    }
  }
  // Optional steps are suggested only once every required one is done.
  if (!next)
    for (const auto& it : r.items)
      if (!it.done) {
        next = &it;
        break;
      }
  // Counts optional items as well and rounds down: a worker has 6 items, so 4 done gives 400 / 6 =
  // 66. The required counters are reported separately.
  r.percent = r.total > 0 ? r.done * 100 / r.total : 0;
  if (next) {
    r.next = next->id;
    r.next_hint = next->hint;
  } else {
    r.next_hint = "Все шаги закрыты — узел готов к работе.";
  }
  // The profile member carries the card that matters for the role, so for an employer it equals
  // the company member. This copy must come before the move below, which leaves the local company
  // value unspecified.
  r.profile = r.role == "employer" ? company : worker;
  r.company = std::move(company);
  return r;
}

OJson to_json(const ReadinessItem& i) {
  OJson o = OJson::object();
  o["id"] = i.id;
  o["title"] = i.title;
  o["hint"] = i.hint;
  o["done"] = i.done;
  o["optional"] = i.optional;
  o["view"] = i.view;
  o["action"] = i.action;
  return o;
}

OJson to_json(const Completeness& c) {
  OJson o = OJson::object();
  o["filled"] = c.filled;
  o["total"] = c.total;
  o["missing"] = c.missing;
  return o;
}

OJson to_json(const ReadinessCounts& c) {
  OJson o = OJson::object();
  o["relaysWrite"] = c.relays_write;
  o["profilesIndexed"] = c.profiles_indexed;
  o["requestsOutgoing"] = c.requests_outgoing;
  o["requestsIncomingPending"] = c.requests_incoming_pending;
  o["grantsReceived"] = c.grants_received;
  o["grantsIssuedActive"] = c.grants_issued_active;
  o["packSections"] = c.pack_sections;
  o["events"] = c.events;
  o["published"] = c.published;
  o["companyCard"] = c.company_card;
  return o;
}

OJson to_json(const ReadinessReport& r) {
  OJson o = OJson::object();
  o["role"] = r.role;
  o["roleLabel"] = r.role_label;
  OJson items = OJson::array();
  for (const auto& i : r.items) items.push_back(to_json(i));
  o["items"] = std::move(items);
  o["done"] = r.done;
  o["total"] = r.total;
  o["requiredDone"] = r.required_done;
  o["requiredTotal"] = r.required_total;
  o["percent"] = r.percent;
  // The key is always written, with null when every step is done, while nextHint then holds the
  // closing message.
  o["next"] = r.next ? OJson(*r.next) : OJson(nullptr);
  o["nextHint"] = r.next_hint;
  o["profile"] = to_json(r.profile);
  o["company"] = to_json(r.company);
  o["counts"] = to_json(r.counts);
  return o;
}

Json to_value(const ReadinessItem& i) { return to_generic(to_json(i)); }
Json to_value(const Completeness& c) { return to_generic(to_json(c)); }
Json to_value(const ReadinessCounts& c) { return to_generic(to_json(c)); }
Json to_value(const ReadinessReport& r) { return to_generic(to_json(r)); }

}  // namespace tw
