/*
 * Reads the spool as a stream and reduces it to one decision per target. Blocks from the file go
 * to the reader, which joins them into lines, parses each finished line and stores it under its
 * target, so a later line replaces an earlier one. A line that is too long or does not parse is
 * reported and skipped, a bad target is only counted, and invalid UTF-8 stops the whole read. The
 * caller must call finish() after the last block, or a final line without a line feed is lost.
 */
#include "spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tw::twmod {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Optional members default when absent; when present they must have the right type.
template <class T, class F>
Status optional_member(const Json& obj, const char* key, T& out, F read) {
  // An absent key leaves the default of the field in place. A key present with null is not absent
  // and goes to the type check.
  if (!obj.contains(key)) return ok_status();
  TW_TRY(out, read(key));
  return ok_status();
}

}  // namespace

bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<Pending> parse_pending(std::string_view line) {
  TW_TRY(Json v, parse_json(line));
  TW_TRY(const Json* obj, as_object(v, "struct Pending"));
  Fields f{*obj};
  Pending p;
  TW_TRY(p.ts, f.i64("ts"));
  TW_TRY(p.target, f.str("target"));
  TW_TRY(p.action, f.str("action"));
  TW_TRY(p.reason, f.str("reason"));
  TW_TRY(p.until, f.i64("until"));
  TW_CHECK(optional_member(*obj, "reports", p.reports, [&](const char* k) { return f.u64(k); }));
  TW_CHECK(optional_member(*obj, "weight", p.weight, [&](const char* k) { return f.f64(k); }));
  TW_CHECK(optional_member(*obj, "reporters", p.reporters, [&](const char* k) { return f.u64(k); }));
  TW_CHECK(optional_member(*obj, "evidence", p.evidence, [&](const char* k) { return f.str_list(k); }));
  return p;
}

// Checks and drops the part of an over-long line that can no longer hold a split character.
Status SpoolReader::spill() {
  // Steps back to the start of the last character, since a block may end in the middle of it. If
  // the buffer ends in E2 82, the first two of three bytes, the cut falls before E2 and both bytes
  // wait for the rest.
  std::size_t cut = line_.size();
  for (std::size_t back = 0; back < 4 && cut > 0; ++back) {
    unsigned char c = static_cast<unsigned char>(line_[cut - 1]);
    --cut;
    if ((c & 0xC0) != 0x80) break;  // a lead or ASCII byte: the sequence may go on
  }
  if (!is_valid_utf8(std::string_view(line_).substr(0, cut))) return err(kNotUtf8);
  line_.erase(0, cut);
  return ok_status();
}

Status SpoolReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    line_.append(part);
    // The flag outlives the spill: what is left in the buffer is only the tail of the line and
    // must not be parsed as a line of its own.
    if (line_.size() > kSpoolLineMax) {
      oversize_ = true;
      TW_CHECK(spill());
    }
    if (nl == std::string_view::npos) break;
    TW_CHECK(end_line(true));
    bytes.remove_prefix(nl + 1);
  }
  return ok_status();
}

Status SpoolReader::finish() {
  if (line_.empty() && !oversize_) return ok_status();
  return end_line(false);
}

Status SpoolReader::end_line(bool had_newline) {
  if (had_newline && !line_.empty() && line_.back() == '\r') line_.pop_back();
  // Checked before the length, so a line that would be skipped anyway still has to be valid UTF-8.
  if (!is_valid_utf8(line_)) return err(kNotUtf8);
  if (oversize_) {
    oversize_ = false;
    line_.clear();
    on_skip_(fmt::format("JSON больше {} байт", kSpoolLineMax));
    return ok_status();
  }
  std::string line = std::move(line_);
  // A moved-from string has an unspecified value; clearing it gives the next line an empty start.
  line_.clear();
  if (trim_ws(line).empty()) return ok_status();
  auto p = parse_pending(line);
  if (!p) {
    on_skip_(p.error());
    return ok_status();
  }
  if (!is_lower_hex64(p->target)) {
    ++bad_targets_;
    return ok_status();
  }
  // The key is copied out before the entry that holds it is moved. File order decides which entry
  // stays, not the time in "ts".
  std::string key = p->target;
  by_target_.insert_or_assign(std::move(key), std::move(*p));
  return ok_status();
}

std::vector<Pending> SpoolReader::entries() const {
  std::vector<Pending> out;
  out.reserve(by_target_.size());
  for (const auto& [k, v] : by_target_) out.push_back(v);
  return out;
}

Result<SpoolRead> read_spool(const std::filesystem::path& path, const std::function<void(const std::string&)>& on_skip) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SpoolRead{};
  // A log of any length, read as a stream: opened as every file of the state is.
  auto opened = open_data_file(path, SIZE_MAX, true);
  if (!opened) return errf("{}: {}", path.string(), opened.error());
  const int fd = opened->fd;
  SpoolReader reader(on_skip);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because close() may change errno.
      int e = errno;
      ::close(fd);
      return err(errno_text(e));
    }
    if (n == 0) break;
    if (auto s = reader.feed(std::string_view(buf, static_cast<std::size_t>(n))); !s) {
      ::close(fd);
      return Error{std::move(s).error()};
    }
  }
  ::close(fd);
  TW_CHECK(reader.finish());
  return SpoolRead{reader.entries(), reader.bad_targets()};
}

}  // namespace tw::twmod
