// Readers of the plugin's JSON-lines and JSON files. Lines stream through a fixed buffer,
// so a journal of any length costs one line of memory at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "dash.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace tw::twdash {
namespace {

constexpr int kMaxDepth = 128;

// Numbers that do not fit a double (1e400) make the value unreadable, as in most JSON readers.
bool all_finite(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : v)
        if (!all_finite(e)) return false;
      return true;
    default:
      return true;
  }
}

// Keeps the journal members at the top level of an object and nothing else.
class JournalSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  JournalLine line;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t v) {
    if (depth_ == 1 && field_ == Field::ts) {
      line.ts = v;
      return true;
    }
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) {
    if (depth_ == 1 && field_ == Field::ts) {
      line.ts = v <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0;
      return true;
    }
    return scalar();
  }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) return false;
    return scalar();
  }
  bool string(string_t& v) {
    if (depth_ == 1) {
      switch (field_) {
        case Field::action: line.action = std::move(v); return true;
        case Field::reason: line.reason = std::move(v); return true;
        case Field::pubkey: line.pubkey = std::move(v); return true;
        default: break;
      }
    }
    return scalar();
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      if (k == "ts") field_ = Field::ts;
      else if (k == "action") field_ = Field::action;
      else if (k == "reason") field_ = Field::reason;
      else if (k == "pubkey") field_ = Field::pubkey;
      else field_ = Field::none;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Field { none, ts, action, reason, pubkey };

  // A member of another kind than the one read gives the reading's default; a later
  // repeat of a member replaces an earlier one.
  void reset_field() {
    if (depth_ != 1) return;
    switch (field_) {
      case Field::ts: line.ts = 0; break;
      case Field::action: line.action.clear(); break;
      case Field::reason: line.reason.clear(); break;
      case Field::pubkey: line.pubkey.clear(); break;
      default: break;
    }
  }
  bool scalar() {
    reset_field();
    return true;
  }
  bool open() {
    reset_field();
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Field field_ = Field::none;
};

}  // namespace

bool scan_jsonl(const std::string& path, const std::function<bool(std::string_view)>& fn) {
  // A log of any length, read as a stream; one that cannot be opened is read as empty.
  auto opened = open_data_file(path, SIZE_MAX, true);
  if (!opened) return true;
  const int fd = opened->fd;
  std::string buf;
  // Not zero-filled: read() fills what is used, and small files stay cheap.
  const std::size_t chunk_size = 256u << 10;
  std::unique_ptr<char[]> chunk(new char[chunk_size]);
  bool valid = true;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_ws(line).empty()) return;
    if (!fn(line) && !is_valid_utf8(line)) valid = false;
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk.get(), chunk_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an unreadable file (a directory too) ends here
    std::string_view data(chunk.get(), static_cast<std::size_t>(n));
    while (valid) {
      std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        buf.append(data);
        break;
      }
      if (buf.empty()) {
        take(data.substr(0, nl));
      } else {
        buf.append(data.substr(0, nl));
        take(buf);
        buf.clear();
      }
      data.remove_prefix(nl + 1);
    }
    if (!valid) break;
  }
  ::close(fd);
  if (valid && !buf.empty()) take(buf);
  return valid;
}

std::optional<Json> parse_value(std::string_view text) {
  ParseLimits limits;
  limits.refuse_duplicates = false;
  limits.max_bytes = std::size_t(1) << 30;
  limits.max_depth = kMaxDepth;
  auto v = parse_json(text, limits);
  if (!v || !all_finite(*v)) return std::nullopt;
  return std::move(*v);
}

std::vector<Json> read_jsonl(const std::string& path) {
  std::vector<Json> out;
  bool valid = scan_jsonl(path, [&](std::string_view line) {
    auto v = parse_value(line);
    if (!v) return false;
    out.push_back(std::move(*v));
    return true;
  });
  if (!valid) out.clear();
  return out;
}

std::optional<JournalLine> parse_journal_line(std::string_view line) {
  JournalSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(sax.line);
}

}  // namespace tw::twdash
