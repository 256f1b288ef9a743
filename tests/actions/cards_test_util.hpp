// Shared helpers of the own-card tests.
#pragma once
#include <gtest/gtest.h>

#include "actions/cards.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"

namespace tw::testing_cards {

// Runs only the schema migration; a test that needs the default rows calls seed_defaults itself.
// The checks are EXPECT_ because ASSERT_ returns without a value and does not compile in a
// function that returns one.
inline Db memory_db() {
  auto db = db_open(":memory:");
  EXPECT_TRUE(db);
  EXPECT_TRUE(migrate_schema(*db));
  return std::move(*db);
}

// Every text field is filled, so the readiness tests can use this row as a complete card. The
// lists are comma-separated text, with a space after the comma in roles and none in skills.
inline ProfileRow sample_worker() {
  ProfileRow r;
  r.headline = "Backend developer";
  r.about = "Go and SQL";
  r.roles = "dev, lead";
  r.skills = "go,sql";
  r.location = "Kazan";
  r.remote = true;
  r.salary = "300k";
  r.experience_years = 7;
  r.education = "KFU";
  r.employment = "full, part";
  r.schedule = "5/2";
  r.relocation = false;
  r.languages = "ru, en";
  r.extras = "—";
  return r;
}

inline CompanyRow sample_company() {
  CompanyRow c;
  c.name = "Acme";
  c.legal_name = "ООО Акме";
  c.industry = "IT, fintech";
  c.about = "We hire";
  c.website = "https://acme.example";
  c.domain = "acme.example";
  c.inn = "7707083893";
  c.size = "51-200";
  c.cities = "Moscow, Kazan";
  c.work_format = "office, remote";
  c.directions = "backend";
  c.benefits = "ДМС";
  c.salary_range = "200-400k";
  c.remote = true;
  return c;
}

}  // namespace tw::testing_cards

#include <filesystem>

#include "keystore/keystore.hpp"
#include "util/encoding.hpp"
#include "../support/temp_dir.hpp"

namespace tw::testing_cards {

struct TempDir : twtest::TempDir {
  TempDir() : twtest::TempDir("tw-cards") {}
};

inline constexpr const char* kSecretA = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
inline constexpr const char* kSecretB = "c904a278bf522267c5355a1b05b105089036d75769f977527f0aad3b5eb8ec38";
inline constexpr const char* kPassword = "пароль-надёжный";

// A keystore with small Argon2 parameters in `dir`; gives its file.
inline KeystoreFile make_keystore(const std::filesystem::path& dir, const char* secret_hex = kSecretA) {
  KdfParams k;
  k.m = 64;
  k.t = 1;
  k.p = 1;
  // The decoded bytes go in as a bare pointer, so secret_hex must be valid hex for 32 bytes, that
  // is 64 digits. Another secret gives another keystore under the same password.
  auto c = keystore_create(dir, Secret32(hex_decode(secret_hex)->data()), kPassword, "test", k);
  EXPECT_TRUE(c) << c.error();
  return c->file;
}

}  // namespace tw::testing_cards
