// A granted file index on arbitrary text, taken the way the fetch takes it: every chunk id is
// checked before it names a cache file, every name becomes one safe path component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/aead.hpp"
#include "exchange/granted_fetch.hpp"
#include "files/file_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tw::FileIndex idx = tw::parse_file_index(text);
  idx.presigned.clear();  // no network here
  tw::DownloadContext ctx;
  ctx.cache_dir = "/nonexistent/tw-fuzz-cache";
  ctx.index = &idx;
  for (const auto& e : idx.files) {
    const std::string name = tw::safe_file_name(e.name);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
      std::abort();
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7f) std::abort();
    for (const auto& id : e.chunks) {
      auto r = tw::fetch_chunk({0, 0, id}, ctx);
      if (r) std::abort();  // nothing can be found without a cache or a store
    }
  }
  (void)tw::safe_file_name(text);
  return 0;
}
