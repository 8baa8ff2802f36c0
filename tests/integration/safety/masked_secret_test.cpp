// A connection string the page got back masked ("password=***") and saved
// unchanged keeps the stored password: the real PostgreSQL (password sign-in)
// accepts the connection afterwards only if it does.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing::safety {
namespace {

// Drives the create, get, update and connect commands against a database made for each test on the
// shared PostgreSQL server. SetUp makes that database, data() wraps a connection string into the
// payload of the connection commands, and TearDown drops the database again. The first test sends
// three spellings of a password through a save with the mask and proves the result with a query.
// The second expects the mask to be refused where no password is stored.
class MaskedSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) {
      if (running_in_ci()) FAIL() << "postgresql is required under CI";
      GTEST_SKIP() << "postgresql unavailable";
    }
    database_ = server_->create_database();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, so the server may be null here,
    // and the name is still empty if create_database() threw.
    if (server_ != nullptr && !database_.empty()) server_->drop_database(database_);
  }
  Json data(const std::string& connection_string) const {
    // The config has no password field of its own, so the connection string is the one place in
    // this payload where a password can be given or masked.
    return Json{{"name", "masked"},
                {"type", "postgresql"},
                {"config",
                 {{"type", "postgresql"},
                  {"host", server_->host()},
                  {"port", server_->port()},
                  {"database", database_},
                  {"connectionString", connection_string}}}};
  }
  std::string where() const { return server_->host() + ":" + std::to_string(server_->port()) + "/" + database_; }

  PostgresServer* server_ = nullptr;
  std::string database_;
};

TEST_F(MaskedSecret, AMaskedParameterSavedBackKeepsTheStoredPassword) {
  struct Form {
    std::string name, stored, masked;
  };
  // The password is put into the strings without quoting or escaping, so it must hold nothing that
  // ends a value there, such as a space in the key=value forms or an ampersand in the URL.
  const std::string pw = server_->password();
  const std::string kv_head = "host=" + server_->host() + " port=" + std::to_string(server_->port()) +
                              " dbname=" + database_ + " user=" + server_->user();
  const std::string url_head = "postgresql://" + server_->user() + "@" + where() + "?sslmode=disable&";
  const std::vector<Form> forms = {
      {"key=value", kv_head + " password=" + pw, kv_head + " password=***"},
      {"key=value, password first", "password=" + pw + " " + kv_head, "password=*** " + kv_head},
      {"URL parameter", url_head + "password=" + pw, url_head + "password=***"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // A new home for each form keeps one form's saved connection out of the next form's driver.
    TempDir home;
    HeadlessClient driver(home.path());
    auto created = driver.call("connections_create", Json{{"data", data(form.stored)}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string id = created.value["id"];
    auto got = driver.call("connections_get", Json{{"id", id}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    // The page sees the masked form, and sends it back with another name.
    EXPECT_EQ(got.value["config"]["connectionString"], form.masked);
    // The same payload as the first save apart from the mask and the name, so a sign-in that fails
    // afterwards points to the password.
    Json update = data(form.masked);
    update["name"] = "renamed";
    auto updated = driver.call("connections_update", Json{{"id", id}, {"data", update}});
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    auto connected = driver.call("connections_connect", Json{{"id", id}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
    auto read = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT current_database()"}});
    ASSERT_TRUE(read.ok) << read.value.dump();
    EXPECT_EQ(read.value["rows"][0][0], database_);
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
}

// A masked value with nothing stored to restore is refused; the stored
// string is kept as it was.
TEST_F(MaskedSecret, AMaskedParameterWithNothingStoredIsRefused) {
  const std::string head = "host=" + server_->host() + " port=" + std::to_string(server_->port()) +
                           " dbname=" + database_ + " user=" + server_->user();
  TempDir home;
  HeadlessClient driver(home.path());
  auto created = driver.call("connections_create", Json{{"data", data(head)}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  auto updated = driver.call("connections_update", Json{{"id", id}, {"data", data(head + " password=***")}});
  ASSERT_FALSE(updated.ok);
  EXPECT_EQ(updated.value.value("code", ""), "VALID_007") << updated.value.dump();
  // The head holds no password, so it must come back exactly as saved; a trailing "password=***"
  // here would mean that the refused update was stored all the same.
  EXPECT_EQ(driver.call("connections_get", Json{{"id", id}}).value["config"]["connectionString"], head);
  // A new connection cannot start from a masked string either.
  auto masked_new = driver.call("connections_create", Json{{"data", data(head + " password=***")}});
  ASSERT_FALSE(masked_new.ok);
  EXPECT_EQ(masked_new.value.value("code", ""), "VALID_007") << masked_new.value.dump();
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing::safety
