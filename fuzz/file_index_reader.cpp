// The file index on arbitrary text: reading never fails and a written index reads back to the
// same text; each entry's chunks are looked up in a folder that does not exist (only checked
// names may become paths). The same bytes are also opened as a sealed chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/chunks.hpp"
#include "files/file_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tw::FileIndex idx = tw::parse_file_index(text);
  std::string once = tw::serialize_file_index(idx);
  if (tw::serialize_file_index(tw::parse_file_index(once)) != once) std::abort();
  for (const auto& e : idx.files) (void)tw::open_entry_chunks("/nonexistent/tw-fuzz-chunks", "p", e, true);
  static const tw::Secret32 key;
  (void)tw::decrypt_chunk(key.data(), "p", "f", 0, {data, size});
  return 0;
}
