/*
 * Loads a file from tests/data as raw bytes and gives the SHA-256 of a string as hex text.
 */
#pragma once
// Test data files under tests/data and their SHA-256.
#include <openssl/sha.h>

#include <fstream>
#include <sstream>
#include <string>

#include "util/encoding.hpp"
#include "util/json.hpp"

// A file that cannot be opened gives an empty string.
inline std::string read_test_data(const std::string& name) {
  std::ifstream f(std::string(TW_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string sha256_hex(const std::string& s) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return tw::hex_encode({md, 32});
}
