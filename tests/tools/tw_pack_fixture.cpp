// Adds files to the private pack of a data directory (making the pack first when there is none)
// and prints the file index as JSON: the fixture of the upload tests.
//   tw_pack_fixture DATA_DIR PASSWORD FILE...
#include <cstdio>
#include <iostream>

#include "db/open.hpp"
#include "files/file_index.hpp"
#include "files/pack_files.hpp"
#include "keystore/keystore.hpp"
#include "pack/manifest.hpp"
#include "pack/ops.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: tw_pack_fixture DATA_DIR PASSWORD FILE...\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  auto db = tw::db_open(dir / tw::kDbFileName);
  if (!db || !tw::migrate_schema(*db)) {
    std::fputs("database\n", stderr);
    return 1;
  }
  auto keys = tw::keystore_open(dir, argv[2]);
  if (!keys) {
    std::fprintf(stderr, "%s\n", keys.error().c_str());
    return 1;
  }
  const tw::Secret32& secret = keys->secret();
  if (!tw::pack_manifest_from_file(dir)) {
    auto saved = tw::save_pack(*db, dir, secret, {{"summary", "Пакет для проверки выгрузки"}});
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
  }
  for (int i = 3; i < argc; ++i) {
    auto added = tw::add_pack_file(*db, dir, secret, argv[i], std::nullopt, std::nullopt, tw::FileLimits{}, "file");
    if (!added) {
      std::fprintf(stderr, "%s\n", added.error().c_str());
      return 1;
    }
  }
  auto index = tw::load_file_index(dir, secret);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().c_str());
    return 1;
  }
  std::cout << tw::serialize_file_index(*index) << "\n";
  return 0;
}
