/*
 * Exercises the tag service on a fixture database that already holds five tags. Results are
 * checked both through the service and with direct SQL, which shows the stored text form and lets
 * one case plant a row that the service cannot read.
 */
#include "services/connections/tag_service.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/catalogue_fixture.h"

namespace quorvelin::services::connections {
namespace {

TEST(TagServiceTest, SeededTagsListInByteOrderOfLabels) {
  testing::CatalogueDb db;
  TagService tags(db.store());
  tags.insert_tag("alpha", "#000");
  tags.insert_tag("Zed", "#fff");
  std::vector<std::string> labels;
  for (const auto& t : tags.list_tags()) labels.push_back(t.label);
  // Upper case sorts before lower case in byte order: Z is 0x5A and a is 0x61, so "Zed" precedes
  // "alpha".
  EXPECT_EQ(labels, (std::vector<std::string>{"Development", "Local", "Production", "Staging", "Test", "Zed", "alpha"}));
  const auto local = tags.get_tag("tag-local");
  ASSERT_TRUE(local);
  // Seeded text has no offset and is read as UTC.
  const std::string seeded = db.scalar("SELECT created_at FROM connection_tags WHERE id = 'tag-local'");
  // The first 10 characters are the date and character 10 is the blank, so "2024-01-02 03:04:05"
  // is expected as "2024-01-02T03:04:05+00:00".
  EXPECT_EQ(local->to_json()["createdAt"], seeded.substr(0, 10) + "T" + seeded.substr(11) + "+00:00");
}

TEST(TagServiceTest, CreateUpdateDelete) {
  testing::CatalogueDb db;
  TagService tags(db.store());
  const auto created = tags.insert_tag("", "");
  // Four characters of "tag-" and 36 of UUID text. The empty label and colour above are accepted
  // as they are.
  EXPECT_EQ(created.id.size(), 40u);
  EXPECT_EQ(created.id.rfind("tag-", 0), 0u);
  EXPECT_EQ(created.created_at, created.updated_at);
  const auto json = created.to_json();
  EXPECT_EQ(json.dump().find("\"label\":\"\",\"color\":\"\""), json.dump().find("\"label\""));
  EXPECT_NE(json["createdAt"].get<std::string>().find('T'), std::string::npos);
  EXPECT_NE(json["createdAt"].get<std::string>().find("+00:00"), std::string::npos);
  // Bound as date-time values: a blank between date and time in the store.
  EXPECT_EQ(db.scalar("SELECT substr(created_at, 11, 1) FROM connection_tags WHERE id = '" + created.id + "'"), " ");
  tags.insert_tag("Prod", "#1");
  // Labels need not be unique; each insert makes a row of its own.
  tags.insert_tag("Prod", "#2");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM connection_tags WHERE label = 'Prod'"), "2");

  const auto updated = tags.update_tag(created.id, "New", "#abc");
  EXPECT_EQ(updated.label, "New");
  EXPECT_EQ(updated.created_at, created.created_at);
  try {
    tags.update_tag("tag-none", "x", "y");
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::RES_001));
    // The message comes from the read-back, since updating no row is not an error in itself.
    EXPECT_EQ(e.message(), "Tag not found after update");
  }
  // Reading an unknown id gives an empty optional, while updating or deleting it throws.
  EXPECT_FALSE(tags.get_tag("tag-none").has_value());
  try {
    tags.delete_tag("tag-none");
    ADD_FAILURE() << "deleting no tag answered ok";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::RES_001));
    EXPECT_EQ(e.message(), "Tag not found");
  }
  tags.delete_tag(created.id);
  EXPECT_FALSE(tags.get_tag(created.id).has_value());
}

TEST(TagServiceTest, UnreadableRowFailsTheList) {
  testing::CatalogueDb db;
  TagService tags(db.store());
  // Written past the service, because insert_tag() formats its own timestamps and could not
  // produce this text.
  db.exec("INSERT INTO connection_tags VALUES ('tag-bad', 'B', '#1', 'yesterday', 'yesterday')");
  try {
    tags.list_tags();
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::SYS_003));
    // The prefix shows that the failure arose in reading the row, not in preparing or stepping the
    // query.
    EXPECT_EQ(e.message().rfind("Failed to read tag row: ", 0), 0u);
  }
}

}  // namespace
}  // namespace quorvelin::services::connections
