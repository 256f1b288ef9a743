#include "state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tw::twmod {

namespace {

// State files may hold many targets; the cap only guards against absurd files.
constexpr std::size_t kStateMax = 512u << 20;

std::optional<Json> entries_of(std::string_view text) {
  ParseLimits limits;
  limits.max_bytes = kStateMax;
  auto v = parse_json(text, limits);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("entries");
  if (it == v->end() || !it->is_object()) return std::nullopt;
  return std::move(*it);
}

template <class State, class Parse>
State load_state(const std::filesystem::path& path, Parse parse) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return State{};
  auto text = read_file(path, kStateMax);
  std::optional<State> parsed;
  if (text) parsed = parse(*text);
  if (parsed) return std::move(*parsed);
  std::filesystem::path aside = path;
  aside += fmt::format(".bad-{}", unix_now());
  if (::access(aside.c_str(), F_OK) != 0) ::rename(path.c_str(), aside.c_str());
  return State{};
}

}  // namespace

std::optional<PublishedState> parse_published_state(std::string_view text) {
  auto entries = entries_of(text);
  if (!entries) return std::nullopt;
  PublishedState s;
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    if (!it->is_object()) return std::nullopt;
    Fields f{*it};
    auto id = f.str("id");
    auto action = f.str("action");
    auto until = f.i64("until");
    auto ts = f.i64("ts");
    if (!id || !action || !until || !ts) return std::nullopt;
    // Members come in byte order, the map's order: each goes at its end.
    s.entries.emplace_hint(s.entries.end(), it.key(), PublishedEntry{std::move(*id), std::move(*action), *until, *ts});
  }
  return s;
}

std::optional<FetchedState> parse_fetched_state(std::string_view text) {
  auto entries = entries_of(text);
  if (!entries) return std::nullopt;
  FetchedState s;
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    Json holder = Json::object();
    holder["t"] = *it;
    auto t = Fields{holder}.i64("t");
    if (!t) return std::nullopt;
    s.entries.emplace_hint(s.entries.end(), it.key(), *t);
  }
  return s;
}

namespace {

// The entries are already in byte order and unique: they are appended to the ordered object's
// list directly (its own insertion searches the list, which is quadratic in the entries).
template <class Entries, class Value>
std::string state_text(const Entries& entries, Value value) {
  OJson members = OJson::object();
  auto& list = static_cast<OJson::object_t::Container&>(members.get_ref<OJson::object_t&>());
  list.reserve(entries.size());
  for (const auto& [key, v] : entries) list.emplace_back(key, value(v));
  OJson root = OJson::object();
  root["entries"] = std::move(members);
  return dump_pretty(root);
}

}  // namespace

std::string published_state_text(const PublishedState& s) {
  return state_text(s.entries, [](const PublishedEntry& e) {
    OJson o = OJson::object();
    o["id"] = e.id;
    o["action"] = e.action;
    o["until"] = e.until;
    o["ts"] = e.ts;
    return o;
  });
}

std::string fetched_state_text(const FetchedState& s) {
  return state_text(s.entries, [](int64_t t) { return OJson(t); });
}

PublishedState load_published_state(const std::filesystem::path& path) {
  return load_state<PublishedState>(path, parse_published_state);
}

FetchedState load_fetched_state(const std::filesystem::path& path) {
  return load_state<FetchedState>(path, parse_fetched_state);
}

Status write_state(const std::filesystem::path& path, const std::string& text) {
  return write_file_atomic(path, text, 0644);
}

std::string log_line(const PublicationLogEntry& e) {
  Json j = Json::object();
  j["action"] = e.action;
  j["id"] = e.id;
  j["message"] = e.message;
  j["ok"] = e.ok;
  j["readBack"] = e.read_back;
  j["reason"] = e.reason;
  j["relays"] = e.relays;
  j["reports"] = e.reports;
  j["target"] = e.target;
  j["ts"] = e.ts;
  j["until"] = e.until;
  j["weight"] = e.weight;
  return dump_compact(j);
}

bool append_log_line(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  std::string buf;
  buf.reserve(line.size() + 2);
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf.push_back('\n');
  }
  buf.append(line);
  buf.push_back('\n');
  ssize_t n;
  do {
    n = ::write(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  bool whole = n == static_cast<ssize_t>(buf.size());
  if (!whole && n > 0) {
    // Take the torn line back out, unless another writer appended after it meanwhile.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size == st.st_size + n) (void)::ftruncate(fd, st.st_size);
  }
  ::close(fd);
  return whole;
}

}  // namespace tw::twmod
