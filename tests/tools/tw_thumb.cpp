// Builds the public thumbnail of one image file and writes the JPEG (for benchmarks):
//   tw_thumb IN OUT
#include <cstdio>
#include <string>

#include "files/image.hpp"
#include "util/fs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tw_thumb IN OUT\n");
    return 2;
  }
  auto bytes = tw::read_file(argv[1], 64u << 20);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  auto thumb = tw::make_thumbnail(*bytes);
  if (!thumb) {
    std::fprintf(stderr, "%s\n", thumb.error().c_str());
    return 1;
  }
  if (auto w = tw::write_file_atomic(argv[2], thumb->jpeg); !w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    return 1;
  }
  std::printf("%ux%u %zu\n", thumb->width, thumb->height, thumb->jpeg.size());
  return 0;
}
