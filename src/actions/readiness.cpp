#include "actions/readiness.hpp"

#include <fmt/format.h>

#include "actions/settings.hpp"
#include "db/meta.hpp"
#include "keystore/keystore.hpp"
#include "pack/manifest.hpp"
#include "records/convert.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

// Hint of a card item by its completeness.
std::string card_hint(const Completeness& c, const char* all_done, const char* tail) {
  if (c.missing.empty()) return all_done;
  std::string missing = fmt::format("{}", fmt::join(c.missing, ", "));
  if (c.filled > 1) return fmt::format("Заполнено {}/{} полей. Можно добавить: {}. {}", c.filled, c.total, missing, tail);
  return fmt::format("Пусто: {}. {}", missing, tail);
}

// Own kind-0 events of the stored key.
int64_t own_card_events(Db& db, const std::string& pubkey) {
  auto st = db.prepare("SELECT COUNT(*) FROM events WHERE kind = '0' AND author = ?1");
  if (!st) return 0;
  st->bind(1, pubkey);
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->i64(0);
}

bool autolock_on(Db& db) {
  auto v = meta_get(db, "session_autolock_secs");
  int64_t secs = 1800;
  if (v) {
    if (auto n = parse_i64(trim_ws(*v))) secs = *n;
  }
  return secs > 0;
}

}  // namespace

const CardFieldLabels& worker_card_labels() {
  static const CardFieldLabels l = {{"headline", "Специализация"}, {"about", "О себе"},
                                    {"skills", "Навыки"},          {"roles", "Роли"},
                                    {"location", "Город"},         {"salary", "Ожидания по оплате"}};
  return l;
}

const CardFieldLabels& company_card_labels() {
  static const CardFieldLabels l = {{"name", "Название компании"}, {"about", "О компании и вакансиях"},
                                    {"industry", "Отрасль"},      {"directions", "Направления найма"},
                                    {"cities", "Города"},         {"salary_range", "Бюджет"}};
  return l;
}

Completeness card_completeness(Db& db, const char* table, const CardFieldLabels& fields) {
  Completeness c;
  c.total = static_cast<int64_t>(fields.size());
  for (const auto& [column, label] : fields) {
    if (trim_ws(own_card_field(db, table, column)).empty())
      c.missing.emplace_back(label);
    else
      ++c.filled;
  }
  return c;
}

int64_t count_query(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->i64(0);
}

Result<ReadinessReport> readiness_report(Db& db, const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& role_text) {
  ReadinessReport r;
  if (role_text) {
    TW_TRY(r.role, parse_role(*role_text));
  } else {
    r.role = ui_prefs_load(db, data_dir).role.value_or("worker");
  }
  r.role_label = role_label(r.role);
  const bool worker_side = r.role == "worker" || r.role == "both";
  const bool employer_side = r.role == "employer" || r.role == "both";

  auto pubkey = meta_get_nonempty(db, "nostr_pubkey");
  const bool key_present = pubkey.has_value() || keystore_exists(data_dir);

  Completeness worker = card_completeness(db, "profile", worker_card_labels());
  Completeness company = card_completeness(db, "company", company_card_labels());

  int64_t published_count = 0;
  if (auto v = meta_get_nonempty(db, "profile_publish_relays"); v && parse_i64(*v)) {
    published_count = *parse_i64(*v);
  } else if (pubkey) {
    std::string key = *pubkey;
    std::erase(key, '\'');
    published_count = own_card_events(db, key) > 0 ? 1 : 0;
  }

  ReadinessCounts& n = r.counts;
  n.relays_write = count_query(db, "SELECT COUNT(*) FROM relays WHERE can_write = 1");
  n.profiles_indexed = count_query(db, "SELECT COUNT(*) FROM profiles");
  n.requests_outgoing = count_query(db, "SELECT COUNT(*) FROM requests WHERE state = 'sent'");
  n.requests_incoming_pending = count_query(db, "SELECT COUNT(*) FROM requests WHERE state = 'pending'");
  n.grants_received = count_query(db, "SELECT COUNT(*) FROM grants WHERE role = 'received' AND state = 'active'");
  n.grants_issued_active = count_query(db, "SELECT COUNT(*) FROM grants WHERE role = 'issued' AND state = 'active'");
  for (const auto& s : read_pack_status(db, data_dir).sections)
    if (s.size != 0 || (s.files_count && *s.files_count != 0)) ++n.pack_sections;
  n.events = count_query(db, "SELECT COUNT(*) FROM events");
  n.published = published_count > 0;
  n.company_card = company.filled >= 2;

  const bool locked = autolock_on(db);

  auto add = [&](const char* id, const char* title, bool done, bool optional, const char* view, const char* action,
                 std::string hint) {
    r.items.push_back(ReadinessItem{id, title, std::move(hint), done, optional, view, action});
  };
  add("identity", "Ключ узла создан", key_present, false, "settings", "Ключ и keystore",
      key_present ? "Ключ есть: им подписываются карточка, заявки и гранты. Проверьте, что nsec сохранён офлайн."
                  : "Создайте ключ secp256k1 и сохраните nsec: он восстанавливает узел без пароля.");
  add("card", "Карточка соискателя заполнена", worker.filled >= 2, false, "profile", "Заполнить карточку",
      card_hint(worker, "Все поля карточки соискателя заполнены — поиск и заявки выглядят убедительно.",
                "Публичный слой видят все — контакты и документы сюда не пишите."));
  if (employer_side)
    add("company", "Карточка компании заполнена", company.filled >= 2, r.role == "both", "company",
        "Заполнить карточку компании",
        card_hint(company, "Карточка компании заполнена: кандидат видит, кто и на каких условиях приглашает.",
                  "Это отдельная карточка со своими полями (компания, направления, города, бюджет)."));
  add("relays", "Релеи настроены", n.relays_write > 0, false, "relays", "Открыть релеи",
      n.relays_write > 0 ? "Есть релеи с записью: публикация и чтение заявок работают."
                         : "Добавьте хотя бы одно релеи с правом записи — иначе события некуда публиковать.");
  if (worker_side) {
    add("published", "Карточка опубликована", n.published, true, "profile", "Опубликовать",
        n.published ? fmt::format("Подписанная карточка (kind 0) принята релеями: {}. Такой её видят работодатели.",
                                  published_count)
                    : "Опубликуйте карточку: без kind 0 в релеях вас не найдёт ни один поиск.");
    add("pack", "Документы собраны", n.pack_sections > 0, true, "pack", "Открыть пакет",
        n.pack_sections > 0
            ? fmt::format("В пакете {} заполненных секций — есть что открывать по заявке.", n.pack_sections)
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

  const ReadinessItem* next = nullptr;
  for (const auto& it : r.items) {
    ++r.total;
    if (it.done) ++r.done;
    if (!it.optional) {
      ++r.required_total;
      if (it.done) ++r.required_done;
      if (!it.done && !next) next = &it;
    }
  }
  if (!next)
    for (const auto& it : r.items)
      if (!it.done) {
        next = &it;
        break;
      }
  r.percent = r.total > 0 ? r.done * 100 / r.total : 0;
  if (next) {
    r.next = next->id;
    r.next_hint = next->hint;
  } else {
    r.next_hint = "Все шаги закрыты — узел готов к работе.";
  }
  r.profile = r.role == "employer" ? company : worker;
  r.company = std::move(company);
  return r;
}

Json to_value(const ReadinessItem& i) {
  return records::Object()
      .add("id", i.id)
      .add("title", i.title)
      .add("hint", i.hint)
      .add("done", i.done)
      .add("optional", i.optional)
      .add("view", i.view)
      .add("action", i.action);
}

Json to_value(const Completeness& c) {
  return records::Object().add("filled", c.filled).add("total", c.total).add("missing", c.missing);
}

Json to_value(const ReadinessCounts& c) {
  return records::Object()
      .add("relaysWrite", c.relays_write)
      .add("profilesIndexed", c.profiles_indexed)
      .add("requestsOutgoing", c.requests_outgoing)
      .add("requestsIncomingPending", c.requests_incoming_pending)
      .add("grantsReceived", c.grants_received)
      .add("grantsIssuedActive", c.grants_issued_active)
      .add("packSections", c.pack_sections)
      .add("events", c.events)
      .add("published", c.published)
      .add("companyCard", c.company_card);
}

Json to_value(const ReadinessReport& r) {
  return records::Object()
      .add("role", r.role)
      .add("roleLabel", r.role_label)
      .add("items", r.items)
      .add("done", r.done)
      .add("total", r.total)
      .add("requiredDone", r.required_done)
      .add("requiredTotal", r.required_total)
      .add("percent", r.percent)
      .add("next", r.next)
      .add("nextHint", r.next_hint)
      .add("profile", to_value(r.profile))
      .add("company", to_value(r.company))
      .add("counts", to_value(r.counts));
}

}  // namespace tw
