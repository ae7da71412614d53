// The presence-list edits the write translator builds on: one escaping for
// every literal that carries a field name.
#include <gtest/gtest.h>

#include <string>

#include "dialect/presence.h"

namespace quorvel {
namespace {

TEST(Presence, EditsPerBackend) {
  struct Case {
    Backend backend;
    const char* field;
    const char* without;
    const char* with;
  } cases[] = {
      {Backend::Sqlite, "a", "REPLACE(p, ',a,', ',')", "p || ',a,'"},
      {Backend::MySql, "a", "REPLACE(p, ',a,', ',')", "CONCAT(p, ',a,')"},
      // No LIKE here, so wildcards stay as they are; quotes are doubled.
      {Backend::Postgres, "o'_%", "REPLACE(p, ',o''_%,', ',')", "p || ',o''_%,'"},
      {Backend::Postgres, "a\\b", "REPLACE(p, E',a\\\\b,', ',')", "p || E',a\\\\b,'"},
      {Backend::Sqlite, "a\\b", "REPLACE(p, ',a\\b,', ',')", "p || ',a\\b,'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(presence_without(c.backend, "p", c.field).value(), c.without) << c.field;
    EXPECT_EQ(presence_with(c.backend, "p", c.field).value(), c.with) << c.field;
  }
}

TEST(Presence, RefusesNamesNoLiteralCarries) {
  EXPECT_FALSE(presence_with(Backend::MySql, "p", "a\\b"));
  EXPECT_FALSE(presence_without(Backend::Sqlite, "p", "a,b"));
  EXPECT_FALSE(presence_entry_literal(Backend::Postgres, std::string_view("a\0b", 3)));
  EXPECT_FALSE(presence_test(Backend::Sqlite, "t", "a,b"));
}

}  // namespace
}  // namespace quorvel
