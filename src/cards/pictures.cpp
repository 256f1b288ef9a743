#include "cards/pictures.hpp"

#include <openssl/evp.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>

#include "cards/text.hpp"
#include "db/meta.hpp"
#include "util/encoding.hpp"
#include "util/num.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string sha256_hex(const Bytes& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_encode(ByteView(md, len));
}

bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A media type safe to put into a data: URL.
bool media_type_ok(std::string_view t) {
  if (!starts_with(t, "image/") || t.size() == 6) return false;
  for (char c : t.substr(6)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OJson to_json(const PictureGcReport& r) {
  OJson o = OJson::object();
  o["scanned"] = r.scanned;
  o["kept"] = r.kept;
  o["removed"] = r.removed;
  o["bytesFreed"] = r.bytes_freed;
  o["skippedYoung"] = r.skipped_young;
  o["errors"] = r.errors;
  o["dryRun"] = r.dry_run;
  return o;
}

std::optional<std::string> cache_card_picture(const std::filesystem::path& data_dir, const std::string& picture) {
  std::string p = trim_text(picture);
  if (p.size() < 5) return std::nullopt;
  if (starts_with(p, "http://") || starts_with(p, "https://")) return p;
  if (!starts_with(p, "data:")) return std::nullopt;
  std::size_t comma = p.find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string_view header = std::string_view(p).substr(5, comma - 5);
  constexpr std::string_view kB64 = ";base64";
  if (!starts_with(header, "image/") || header.size() <= 6 || header.size() < kB64.size() ||
      header.substr(header.size() - kB64.size()) != kB64)
    return std::nullopt;
  std::string media(header.substr(0, header.size() - kB64.size()));
  // The media type later goes into a data: URL: only plain type characters pass.
  for (char c : std::string_view(media).substr(6)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  auto bytes = base64_decode(std::string_view(p).substr(comma + 1));
  if (!bytes) return std::nullopt;
  if (bytes->empty() || bytes->size() > kCardPictureMaxBytes) return std::nullopt;
  std::string name = sha256_hex(*bytes);
  std::filesystem::path dir = data_dir / kCardPicturesDir;
  std::filesystem::path file = dir / name;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::nullopt;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::nullopt;
    static std::atomic<uint64_t> seq{0};
    std::string tmp = (dir / fmt::format(".{}.{}.{}.tmp", name.substr(0, 16), ::getpid(), seq++)).string();
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return std::nullopt;
      out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      out.flush();
      if (!out) {
        std::filesystem::remove(tmp, ec);
        return std::nullopt;
      }
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) {
      std::filesystem::remove(tmp, ec);
      return std::nullopt;
    }
  }
  return "cache:" + name + ":" + media;
}

std::optional<std::string> read_card_picture(const std::filesystem::path& data_dir, const std::string& picture) {
  std::string p = trim_text(picture);
  if (p.size() < 6) return std::nullopt;
  if (p.size() >= 7 && (starts_with(p, "http://") || starts_with(p, "https://"))) return p;
  if (!starts_with(p, "cache:")) return std::nullopt;
  std::string_view rest = std::string_view(p).substr(6);
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, colon);
  std::string_view media = rest.substr(colon + 1);
  // Only our own names become paths, and only image types go into the URL.
  if (!is_lower_hex64(name) || !media_type_ok(media)) return std::nullopt;
  std::ifstream in(data_dir / kCardPicturesDir / std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return "data:" + std::string(media) + ";base64," + base64_encode(as_bytes(data));
}

Result<PictureGcReport> collect_picture_garbage(Db& db, const std::filesystem::path& data_dir, bool dry_run,
                                                uint64_t min_age_secs) {
  std::set<std::string> referenced;
  {
    TW_TRY(Stmt st, db.prepare("SELECT picture FROM profiles WHERE picture LIKE 'cache:%'"));
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      std::string v = st.text(0);
      if (!starts_with(v, "cache:")) continue;
      std::size_t colon = v.find(':', 6);
      if (colon == std::string::npos) continue;
      referenced.insert(v.substr(6, colon - 6));
    }
  }
  PictureGcReport rep;
  rep.dry_run = dry_run;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / kCardPicturesDir, ec);
  if (ec) return rep;
  const int64_t now = unix_now();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code e2;
    if (!entry.is_regular_file(e2)) continue;
    ++rep.scanned;
    std::string name = entry.path().filename().string();
    if (referenced.count(name)) {
      ++rep.kept;
      continue;
    }
    struct stat sb {};
    if (::stat(entry.path().c_str(), &sb) == 0) {
      int64_t age = now - static_cast<int64_t>(sb.st_mtime);
      if (age >= 0 && static_cast<uint64_t>(age) < min_age_secs) {
        ++rep.skipped_young;
        continue;
      }
    }
    uint64_t size = entry.file_size(e2);
    if (e2) size = 0;
    if (dry_run) {
      ++rep.removed;
      rep.bytes_freed += size;
      continue;
    }
    if (std::filesystem::remove(entry.path(), e2) && !e2) {
      ++rep.removed;
      rep.bytes_freed += size;
    } else {
      rep.errors.push_back(name + ": " + (e2 ? e2.message() : std::string("No such file or directory")));
    }
  }
  return rep;
}

std::optional<PictureGcReport> run_pictures_gc(Db& db, const std::filesystem::path& data_dir) {
  const int64_t now = unix_now();
  // A signed decimal as stored, not trimmed; anything else counts as 0.
  const int64_t last = parse_i64(meta_get(db, "pictures_gc_at").value_or("")).value_or(0);
  if (last > 0 && now - last < 86400) return std::nullopt;
  auto rep = collect_picture_garbage(db, data_dir, false, 600);
  if (!rep) return std::nullopt;
  (void)db_exec(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                "pictures_gc_at", std::to_string(now));
  (void)db_exec(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                "pictures_gc_report", dump_compact(to_json(*rep)));
  return std::move(*rep);
}

}  // namespace tw
