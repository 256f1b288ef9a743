// The web UI's files embedded in the program, brotli-compressed, by request path.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::shell {

struct EmbeddedAsset {
  const char* path;
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};

extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;

struct ServedAsset {
  std::string bytes;
  const char* content_type;
};

// The decompressed file for a request path ("/" is "/index.html"); none when unknown.
std::optional<ServedAsset> find_asset(std::string_view path);

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: http: https:; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'";

}  // namespace tw::shell
