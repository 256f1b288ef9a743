/*
 * Looks a request path up in the embedded table and unpacks the match with brotli on every call,
 * pairing the bytes with a content type chosen by suffix.
 */
#include "main/assets.hpp"

#include <brotli/decode.h>

namespace tw::shell {
namespace {

const char* content_type_of(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

std::optional<ServedAsset> find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    const EmbeddedAsset& a = kAssets[i];
    if (path != a.path) continue;
    std::string out(a.raw_size, '\0');
    // n goes in as the buffer's capacity and comes back as the unpacked length, so a stream that
    // ends short of raw_size is refused just like a corrupt one.
    std::size_t n = out.size();
    if (BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        n != a.raw_size)
      return std::nullopt;
    return ServedAsset{std::move(out), content_type_of(path)};
  }
  return std::nullopt;
}

}  // namespace tw::shell
