// Shared helpers of the own-card tests.
#pragma once
#include <gtest/gtest.h>

#include "actions/cards.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"

namespace tw::testing_cards {

inline Db memory_db() {
  auto db = db_open(":memory:");
  EXPECT_TRUE(db);
  EXPECT_TRUE(migrate_schema(*db));
  return std::move(*db);
}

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
