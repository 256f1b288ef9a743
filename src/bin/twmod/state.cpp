/*
 * Loads and saves the published, fetched and pending states and appends to the publication log.
 * The first two are read by an event-driven JSON reader that fills the map directly, while the
 * pending state goes through a JSON tree because each stored event is verified. A damaged file is
 * set aside under a ".bad-" name. Published and pending states are committed as a pair: the new
 * pending state waits under a second name with the hash of its published state until that one is
 * written. finish_state_commit settles an interrupted commit, so it has to run before the pending
 * state is loaded.
 */
#include "state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <type_traits>

#include "crypto/aead.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tw::twmod {

namespace {

// State files may hold many targets; the cap only guards against absurd files.
constexpr std::size_t kStateMax = 512u << 20;

// Reads a state file without building its tree: each member of "entries" goes straight into
// the map (a tree of 300,000 entries costs many times the text). As strict as the JSON reader:
// one value, a repeated member refused at any depth, at most 128 levels; then the members the
// state needs, with the record readers' rules (strings; integers that fit i64). Members it
// does not know are read past.
template <class Item>
class StateReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  std::map<std::string, Item> entries;
  // Tells an empty "entries" object from a missing one; the caller refuses the latter.
  bool has_entries = false;

  bool null() { return scalar(Scalar::Other); }
  bool boolean(bool) { return scalar(Scalar::Other); }
  bool number_integer(number_integer_t v) { return integer(v); }
  bool number_unsigned(number_unsigned_t v) {
    // A number such as 9223372036854775808 does not fit i64. As Other it is refused where the
    // state needs an integer, yet read past in an unknown member.
    if (v > static_cast<uint64_t>(INT64_MAX)) return scalar(Scalar::Other);
    return integer(static_cast<int64_t>(v));
  }
  // Even 1.0 is not an integer here, so it is refused for "ts" or "until".
  bool number_float(number_float_t, const string_t&) { return scalar(Scalar::Other); }
  bool string(string_t& v) {
    // Held aside until scalar() knows from the place in the document whether the text is wanted.
    text_ = std::move(v);
    return scalar(Scalar::Text);
  }
  bool binary(binary_t&) { return false; }

  // The place in the document, not the content, decides what an object means. Its role goes on the
  // stack and steers the handling of everything inside it.
  bool start_object(std::size_t) {
    if (stack_.size() >= kDepth) return false;
    Role role = Role::Other;
    switch (slot()) {
      case Slot::Root: role = Role::Root; break;
      case Slot::Entries: role = Role::Entries; has_entries = true; break;
      case Slot::Member:
        // In the fetched state a target maps to a plain integer, so an object in that place makes
        // the file invalid.
        if constexpr (!std::is_same_v<Item, PublishedEntry>) return false;
        role = Role::Member;
        // The entry and its bits are shared by all members, so they are reset here or values of
        // the previous one would count for this one.
        entry_ = {};
        got_ = 0;
        break;
      // The four known fields are strings or integers, never objects.
      case Slot::Field: return false;
      case Slot::Skip: break;
    }
    stack_.push_back(Frame{role, true, {}, {}});
    return true;
  }
  bool end_object() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    // The frame is already popped, so the top of the stack is now the "entries" object and its key
    // names the finished member.
    if (done.role != Role::Member) return true;
    // The four fields set bits 1, 2, 4 and 8. An entry without "ts" ends at 7 and fails the whole
    // parse.
    if (got_ != 0xF) return false;  // a member missing
    if constexpr (std::is_same_v<Item, PublishedEntry>)
      entries.emplace_hint(entries.end(), stack_.back().key, std::move(entry_));
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kDepth) return false;
    // No part of the state that is used is an array, so one is accepted only in a place that is
    // read past.
    if (Slot s = slot(); s != Slot::Skip) return false;
    stack_.push_back(Frame{Role::Other, false, {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    Frame& top = stack_.back();
    if (top.role == Role::Entries) {
      // This works as the duplicate test because a finished member is in the map before the next
      // key arrives.
      if (entries.count(k)) return false;
    } else if (!top.keys.insert(k).second) {
      // The set takes a copy of the key, which leaves the string free to be moved into the frame
      // below.
      return false;
    }
    top.key = std::move(k);
    return true;
  }
  // Returning false makes the parser stop and report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr std::size_t kDepth = 128;
  enum class Role { Root, Entries, Member, Other };
  enum class Slot { Root, Entries, Member, Field, Skip };
  enum class Scalar { Text, Integer, Other };
  struct Frame {
    Role role;
    bool object;
    std::set<std::string> keys;  // members seen (not kept for "entries": the map is that set)
    std::string key;             // the member being read
  };

  // What the next value is.
  Slot slot() const {
    if (stack_.empty()) return Slot::Root;
    const Frame& top = stack_.back();
    switch (top.role) {
      // Only the "entries" member of the root object counts. One nested deeper sits under an Other
      // frame and is skipped.
      case Role::Root: return top.key == "entries" ? Slot::Entries : Slot::Skip;
      case Role::Entries: return Slot::Member;
      case Role::Member: return field_bit(top.key) ? Slot::Field : Slot::Skip;
      case Role::Other: return Slot::Skip;
    }
    return Slot::Skip;
  }
  // One bit per required field, so a single number shows which were seen; 0 means a member the
  // state does not know.
  static unsigned field_bit(const std::string& k) {
    if (k == "id") return 1;
    if (k == "action") return 2;
    if (k == "until") return 4;
    if (k == "ts") return 8;
    return 0;
  }
  bool integer(int64_t v) {
    value_ = v;
    return scalar(Scalar::Integer);
  }
  // Every simple value ends up here. The return value tells the parser whether to go on, so one
  // false rejects the whole text.
  bool scalar(Scalar kind) {
    switch (slot()) {
      case Slot::Root:
      case Slot::Entries: return false;
      case Slot::Skip: return true;
      case Slot::Member:
        if constexpr (std::is_same_v<Item, int64_t>) {
          if (kind != Scalar::Integer) return false;
          // The state is written in key order, so the end is normally the right spot and insertion
          // is cheap. With keys out of order the hint is merely unused and the map still sorts
          // them.
          entries.emplace_hint(entries.end(), stack_.back().key, value_);
          return true;
        }
        return false;
      case Slot::Field: {
        const unsigned bit = field_bit(stack_.back().key);
        const bool text_member = bit == 1 || bit == 2;
        // "id" and "action" must be text, "until" and "ts" integers. A quoted number is refused.
        if (kind != (text_member ? Scalar::Text : Scalar::Integer)) return false;
        if constexpr (std::is_same_v<Item, PublishedEntry>) {
          if (bit == 1) entry_.id = std::move(text_);
          if (bit == 2) entry_.action = std::move(text_);
          if (bit == 4) entry_.until = value_;
          if (bit == 8) entry_.ts = value_;
        }
        // Set only after the type check. A field cannot come twice, since key() has already
        // refused the repeated name.
        got_ |= bit;
        return true;
      }
    }
    return false;
  }

  std::vector<Frame> stack_;
  std::string text_;
  int64_t value_ = 0;
  PublishedEntry entry_;
  unsigned got_ = 0;
};

template <class Item>
std::optional<std::map<std::string, Item>> read_state_entries(std::string_view text) {
  if (text.size() > kStateMax) return std::nullopt;
  StateReader<Item> reader;
  try {
    // The last argument asks for strict parsing: anything but white space after the root value is
    // an error.
    if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true))
      return std::nullopt;
  } catch (const std::exception&) {
    // An exception during parsing counts as an unreadable state, so the callers have one kind of
    // failure to handle.
    return std::nullopt;
  }
  if (!reader.has_entries) return std::nullopt;
  return std::move(reader.entries);
}

template <class State, class Parse>
State load_state(const std::filesystem::path& path, Parse parse) {
  struct stat st {};
  // A missing file or one that is not a regular file gives an empty state and is left where it is.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return State{};
  auto text = read_data_file(path, kStateMax);
  std::optional<State> parsed;
  if (text) parsed = parse(*text);
  if (parsed) return std::move(*parsed);
  // The unreadable file is moved away so that the next write of the state does not replace it.
  std::filesystem::path aside = path;
  aside += fmt::format(".bad-{}", unix_now());
  // rename() would overwrite an existing target, so if a file with this second's name is there,
  // the damaged one stays in place.
  if (::access(aside.c_str(), F_OK) != 0) ::rename(path.c_str(), aside.c_str());
  return State{};
}

}  // namespace

std::optional<PublishedState> parse_published_state(std::string_view text) {
  auto entries = read_state_entries<PublishedEntry>(text);
  if (!entries) return std::nullopt;
  return PublishedState{std::move(*entries)};
}

std::optional<FetchedState> parse_fetched_state(std::string_view text) {
  auto entries = read_state_entries<int64_t>(text);
  if (!entries) return std::nullopt;
  return FetchedState{std::move(*entries)};
}

namespace {

// The optional "refused" of a pending entry: a list of {"reason": text, "relay": text}.
bool read_refusals(const Json& entry, std::vector<Refusal>& out) {
  auto list = entry.find("refused");
  // The member is written only when there are refusals, so its absence is normal.
  if (list == entry.end()) return true;
  if (!list->is_array()) return false;
  for (const Json& r : *list) {
    // For an item that is not an object both iterators become end(), and the test below refuses it
    // without a lookup.
    auto relay = r.is_object() ? r.find("relay") : r.end();
    auto reason = r.is_object() ? r.find("reason") : r.end();
    if (relay == r.end() || reason == r.end() || !relay->is_string() || !reason->is_string()) return false;
    out.push_back(Refusal{relay->get<std::string>(), reason->get<std::string>()});
  }
  return true;
}

Json refusals_value(const std::vector<Refusal>& refused) {
  Json list = Json::array();
  for (const Refusal& r : refused) list.push_back(Json{{"reason", r.reason}, {"relay", r.relay}});
  return list;
}

}  // namespace

// Fails as a whole only if the text is too large, is not JSON or has no "entries" object. Beyond
// that each entry is judged alone: a bad one is left out with its reason and the others survive.
std::optional<PendingState> parse_pending_state(std::string_view text, std::vector<std::string>* dropped) {
  if (text.size() > kStateMax) return std::nullopt;
  auto root = parse_json(text);
  if (!root || !root->is_object()) return std::nullopt;
  auto entries = root->find("entries");
  if (entries == root->end() || !entries->is_object()) return std::nullopt;
  PendingState out;
  for (const auto& [target, v] : entries->items()) {
    // Why the entry cannot be used, or empty.
    std::string why;
    PendingSend send;
    auto ev = v.is_object() ? v.find("event") : v.end();
    auto relays = v.is_object() ? v.find("relays") : v.end();
    // The order of this chain matters: each branch relies on those before it, so the event is
    // parsed only once the shape is known to be right, and verified only once it has been parsed.
    if (!v.is_object()) {
      why = "запись не объект";
    } else if (ev == v.end() || !ev->is_object()) {
      why = "нет объекта \"event\"";
    } else if (relays == v.end() || !relays->is_array() ||
               !std::all_of(relays->begin(), relays->end(), [](const Json& r) { return r.is_string(); })) {
      why = "\"relays\" не список строк";
    } else if (!read_refusals(v, send.refused)) {
      why = "\"refused\" не список отказов";
    } else if (auto event = event_from_json(dump_compact(*ev)); !event) {
      why = "событие не читается: " + event.error();
    } else if (auto ok = verify_event(*event); !ok) {
      why = "событие не проходит проверку: " + ok.error();
    } else {
      send.event = std::move(*event);
      for (const auto& r : *relays) send.relays.push_back(r.get<std::string>());
    }
    if (!why.empty()) {
      // The list is optional; without it bad entries are dropped silently.
      if (dropped) dropped->push_back(fmt::format("{}: {}", target, why));
      continue;
    }
    out.entries.emplace(target, std::move(send));
  }
  return out;
}

namespace {

// A string as the JSON writer gives it; plain ASCII text is copied as it is.
void append_json_string(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    // One character that needs care hands the whole string to the JSON writer. As nothing has been
    // appended yet, there is no partial output to undo: a"b goes to the writer, while ab is copied
    // between quotes.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
      out += dump_compact(Json(s));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

// The pretty form the JSON writer gives, written straight from the map in one pass (its key
// order is the byte order the writer's object would keep).
template <class Entries, class Value>
std::string state_text(const Entries& entries, Value value) {
  // The pretty form puts an empty object on one line, which the loop below would not produce.
  if (entries.empty()) return "{\n  \"entries\": {}\n}";
  std::string out = "{\n  \"entries\": {\n";
  bool first = true;
  for (const auto& [key, v] : entries) {
    // The comma goes in front of each entry but the first, so none is left after the last.
    out += first ? "    " : ",\n    ";
    first = false;
    append_json_string(out, key);
    out += ": ";
    value(out, v);
  }
  out += "\n  }\n}";
  return out;
}

}  // namespace

std::string published_state_text(const PublishedState& s) {
  return state_text(s.entries, [](std::string& out, const PublishedEntry& e) {
    out += "{\n      \"id\": ";
    append_json_string(out, e.id);
    out += ",\n      \"action\": ";
    append_json_string(out, e.action);
    // The doubled brace is the format library's escape for one closing brace.
    fmt::format_to(std::back_inserter(out), ",\n      \"until\": {},\n      \"ts\": {}\n    }}", e.until, e.ts);
  });
}

std::string fetched_state_text(const FetchedState& s) {
  return state_text(s.entries, [](std::string& out, int64_t t) { fmt::format_to(std::back_inserter(out), "{}", t); });
}

std::string pending_state_text(const PendingState& s, std::string_view published_hash) {
  Json entries = Json::object();
  for (const auto& [target, send] : s.entries) {
    entries[target] = Json{{"event", event_to_value(send.event)}, {"relays", send.relays}};
    if (!send.refused.empty()) entries[target]["refused"] = refusals_value(send.refused);
  }
  Json root{{"entries", std::move(entries)}};
  // The hash is left out when this text is not half of a paired commit, as when a damaged pending
  // file is repaired.
  if (!published_hash.empty()) root["published"] = std::string(published_hash);
  return dump_pretty(root);
}

PublishedState load_published_state(const std::filesystem::path& path) {
  return load_state<PublishedState>(path, parse_published_state);
}

FetchedState load_fetched_state(const std::filesystem::path& path) {
  return load_state<FetchedState>(path, parse_fetched_state);
}

PendingState load_pending_state(const std::filesystem::path& path,
                                const std::function<void(const std::string&)>& warn) {
  auto say = [&](const std::string& line) {
    if (warn) warn(line);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PendingState{};
  std::vector<std::string> dropped;
  auto text = read_data_file(path, kStateMax);
  std::optional<PendingState> parsed;
  if (text) parsed = parse_pending_state(*text, &dropped);
  // A single dropped entry is enough to treat the file as damaged, although the other entries are
  // still used.
  if (parsed && dropped.empty()) return std::move(*parsed);
  for (const std::string& d : dropped) say(fmt::format("{}: запись отброшена: {}", path.string(), d));
  if (!parsed) say(fmt::format("{}: не читается ({}): отложенные отправки не восстановить", path.string(),
                               text ? "не состояние отложенных отправок" : text.error()));
  // The damaged file keeps a second name; its good entries replace it at once, so that a kill
  // meanwhile loses neither.
  std::filesystem::path aside = path;
  aside += fmt::format(".bad-{}", unix_now());
  bool kept = false;
  // A hard link comes first because it leaves the original name in place until the repaired text
  // replaces it. The rename covers file systems without hard links.
  if (::access(aside.c_str(), F_OK) != 0)
    kept = ::link(path.c_str(), aside.c_str()) == 0 || ::rename(path.c_str(), aside.c_str()) == 0;
  if (kept) say(fmt::format("{}: повреждённый файл сохранён как {}", path.string(), aside.string()));
  PendingState good = parsed ? std::move(*parsed) : PendingState{};
  // Without a kept copy the damaged file is not overwritten. After the rename the path no longer
  // exists, so nothing is written here and the good entries are only returned.
  if (kept && std::filesystem::exists(path)) {
    if (auto st2 = write_state(path, pending_state_text(good)); !st2) say(st2.error());
  }
  return good;
}

Status write_state(const std::filesystem::path& path, const std::string& text) {
  return write_file_atomic(path, text, 0644);
}

namespace {

// The name differs only by a suffix, so both files share a directory and the final rename can
// replace the target in one step.
std::filesystem::path next_path(const std::filesystem::path& pending_path) {
  std::filesystem::path p = pending_path;
  p += kPendingNextSuffix;
  return p;
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errf("{}: {}", to.string(), errno_text(errno));
  return {};
}

}  // namespace

// Commits both states so that a kill at any point can be sorted out at the next start. Killed
// after the first write, the waiting file names a hash that the old published state does not have,
// and it is dropped. Killed after the second, the hash fits and finish_state_commit does the
// missing rename.
Status write_states(const std::filesystem::path& published_path, const PublishedState& published,
                    const std::filesystem::path& pending_path, const PendingState& pending, bool pending_file) {
  // Built once, because the hash must cover exactly the bytes that are written.
  const std::string published_text = published_state_text(published);
  // Without a pending file to keep in step, one atomic write is enough.
  if (!pending_file) return write_state(published_path, published_text);
  const std::filesystem::path next = next_path(pending_path);
  TW_CHECK(write_state(next, pending_state_text(pending, sha256_hex(published_text))));
  if (auto st = write_state(published_path, published_text); !st) {
    (void)::unlink(next.c_str());
    // The published state was not replaced, so the pending state made for it is removed and the
    // caller gets the write error.
    return st;
  }
  return rename_path(next, pending_path);
}

void finish_state_commit(const std::filesystem::path& published_path, const std::filesystem::path& pending_path,
                         const std::function<void(const std::string&)>& warn) {
  const std::filesystem::path next = next_path(pending_path);
  struct stat st {};
  // lstat() looks at the name itself: a symbolic link is seen as one and fails the regular-file
  // test. No such file means that no commit was interrupted.
  if (::lstat(next.c_str(), &st) != 0) return;
  // Why the file is not the pending state written with the publication state as it is.
  std::string why;
  if (!S_ISREG(st.st_mode)) {
    why = "не обычный файл";
  } else if (auto text = read_data_file(next, kStateMax); !text) {
    why = "не читается: " + text.error();
  } else if (auto root = parse_json(*text); !root || !root->is_object()) {
    why = "не JSON-объект";
  } else if (auto h = root->find("published"); h == root->end() || !h->is_string()) {
    why = "не назван хеш состояния публикаций";
  } else if (auto published_text = read_data_file(published_path, kStateMax);
             !published_text || sha256_hex(*published_text) != h->get<std::string>()) {
    why = "записан для другого состояния публикаций (запись прервана до него)";
  } else {
    (void)::rename(next.c_str(), pending_path.c_str());
    // The commit is complete, so the removal and the warning below are for discarded files only.
    return;
  }
  (void)::unlink(next.c_str());
  if (warn) warn(fmt::format("{}: незавершённая запись отброшена: {}", next.string(), why));
}

void remove_state_temps(const std::filesystem::path& dir, const timespec& before) {
  // An empty directory path stands for the current directory, which open() would not accept as an
  // empty string.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  // The waiting pending file is written through write_state too, so temporaries made for its name
  // are looked for as well.
  const std::string next = std::string(kPendingFile) + kPendingNextSuffix;
  const std::string_view names[] = {kPublishedFile, kFetchedFile, kPendingFile, next};
  remove_stale_files(
      dfd,
      [&](std::string_view file) {
        return std::any_of(std::begin(names), std::end(names),
                           [&](std::string_view name) { return is_temp_name_for(file, name); });
      },
      before);
  ::close(dfd);
}

std::string log_line(const PublicationLogEntry& e) {
  Json j = Json::object();
  j["action"] = e.action;
  j["id"] = e.id;
  j["message"] = e.message;
  j["ok"] = e.ok;
  j["readBack"] = e.read_back;
  // Empty lists of pending relays and refusals are left out of the line instead of being written
  // as empty arrays.
  if (!e.pending.empty()) j["pending"] = e.pending;
  if (!e.refused.empty()) j["refused"] = refusals_value(e.refused);
  j["reason"] = e.reason;
  j["relays"] = e.relays;
  j["reports"] = e.reports;
  j["target"] = e.target;
  j["ts"] = e.ts;
  j["until"] = e.until;
  j["weight"] = e.weight;
  return dump_compact(j);
}

// Adds one line to the log and returns true only if all of it was written.
bool append_log_line(const std::filesystem::path& path, std::string_view line) {
  // Reading is needed for the look at the last byte, and O_APPEND places each write at the current
  // end even when another process adds lines.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  std::string buf;
  buf.reserve(line.size() + 2);
  // A line cut short by an earlier crash has no line feed. Adding one first keeps the new record
  // on its own line, so only the torn one is unreadable.
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf.push_back('\n');
  }
  buf.append(line);
  buf.push_back('\n');
  ssize_t n;
  // Text and line feed go out in a single write, which keeps them together among other appending
  // writers. Only an interrupted call that wrote nothing is repeated.
  do {
    n = ::write(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  bool whole = n == static_cast<ssize_t>(buf.size());
  if (!whole && n > 0) {
    // Take the torn line back out, unless another writer appended after it meanwhile.
    struct stat now {};
    // If the file had 100 bytes and 40 of the new line were written, a size of 140 shows that
    // nobody else appended, and it is cut back to 100. At 200 it is left alone.
    if (::fstat(fd, &now) == 0 && now.st_size == st.st_size + n) (void)::ftruncate(fd, st.st_size);
  }
  ::close(fd);
  return whole;
}

}  // namespace tw::twmod
