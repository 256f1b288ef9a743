// A data directory with a fast keystore, a migrated database and twctl's handler table.
#pragma once
#include <gtest/gtest.h>

#include "../support/directory_fixture.hpp"
#include "bin/twctl/command.hpp"
#include "keystore/keystore.hpp"

namespace twtest {

// Gives a test its own node, with a keystore sealed by this password, and calls commands through
// the handler table without parsing a command line.
inline constexpr const char* kPassword = "password1";

struct QualsNode {
  tw::Db db = memory_db();
  TempDir dir;
  // The KDF costs are lowered because many tests open the keystore repeatedly. The default
  // argument makes pub(1) the node's issuer key.
  explicit QualsNode(uint8_t n = 1) {
    tw::KdfParams kdf = tw::kdf_params_default();
    kdf.m = 8;
    kdf.t = 1;
    auto created = tw::keystore_create(dir.path, key(n).secret(), kPassword, "test", kdf);
    EXPECT_TRUE(created) << created.error();
  }
  tw::Result<tw::Json> run(const std::string& name, tw::cli::OptionMap opts = {}) {
    tw::cli::CommandContext ctx{name, db, dir.path, std::move(opts)};
    auto it = tw::cli::command_table().find(name);
    EXPECT_NE(it, tw::cli::command_table().end()) << name;
    return it->second(ctx);
  }
};

}  // namespace twtest
