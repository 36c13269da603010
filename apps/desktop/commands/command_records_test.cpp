#include "apps/desktop/commands/command_records.h"

#include <gtest/gtest.h>

#include <string>

namespace kitewharf::app {
namespace {

// `wipe` reaches every field its table lists: the record read with a text in each field, once
// wiped, writes back empty texts only (a field added to the table is covered without more).
template <class Rec, std::size_t N>
void expect_wipe_reaches_every_field(const records::JsonRecord<Rec, N>& table) {
  SCOPED_TRACE(std::string(table.name));
  nlohmann::json args = nlohmann::json::object();
  for (const records::FieldHead& head : table.heads)
    args[std::string(head.name)] = "secret " + std::string(head.name);
  auto rec = records::read_json_record_value(args, table);
  ASSERT_TRUE(rec.has_value()) << rec.error().description();
  wipe(*rec);
  const Json written = records::write_json_record(table, *rec);
  for (const records::FieldHead& head : table.heads)
    EXPECT_EQ(written.at(std::string(head.name)), "") << head.name;
}

TEST(CommandRecordWipe, ReachesEveryFieldOfTheEntryTables) {
  expect_wipe_reaches_every_field(kNewEntryRecord);
  expect_wipe_reaches_every_field(kUpdateEntryRecord);
}

}  // namespace
}  // namespace kitewharf::app
