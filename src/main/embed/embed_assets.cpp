// Build-time tool: compresses the web UI's build output with brotli into a C++ table.
//   embed_assets <dist dir> <out.cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <dist> <out.cpp>\n");
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "embed_assets: %s is empty\n", argv[1]);
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from the web UI build; do not edit.\n#include \"main/assets.hpp\"\n\nnamespace tw::shell {\nnamespace {\n";
  std::ostringstream table;
  int i = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "embed_assets: brotli failed on %s\n", f.c_str());
      return 1;
    }
    out << "const unsigned char a" << i << "[] = {";
    for (size_t k = 0; k < packed_size; ++k) out << (k % 24 == 0 ? "\n" : "") << unsigned(packed[k]) << ",";
    out << "};\n";
    const std::string path = "/" + fs::relative(f, dist).generic_string();
    table << "    {\"" << path << "\", a" << i << ", " << packed_size << ", " << raw.size() << "},\n";
    ++i;
  }
  out << "}  // namespace\n\nconst EmbeddedAsset kAssets[] = {\n" << table.str() << "};\nconst std::size_t kAssetCount = " << i
      << ";\n\n}  // namespace tw::shell\n";
  const std::string text = out.str();
  // Rewrite only on change, so an unchanged UI does not relink the program.
  std::ifstream old(argv[2], std::ios::binary);
  std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (prev != text) std::ofstream(argv[2], std::ios::binary) << text;
  return 0;
}
