#include "providers/database/postgres/provider/connect_options.h"

#include <gtest/gtest.h>

#include <map>

#include "base/error/app_error.h"
#include "providers/database/postgres/provider/param_codec.h"

namespace quorvelin::providers::postgres {
namespace {

using lib::AppError;
using lib::ErrorCode;

std::map<std::string, std::string> params_of(const PreparedConnect& prepared) {
  return {prepared.options.params.begin(), prepared.options.params.end()};
}

TEST(PgSwitchDatabaseUrl, RewritesThePathAfterTheAuthority) {
  struct Case {
    const char* name;
    const char* url;
    const char* database;
    std::optional<std::string> want;
  } cases[] = {
      {"query kept", "postgresql://u:p@h:5432/sales?sslmode=require", "hr", "postgresql://u:p@h:5432/hr?sslmode=require"},
      {"no query", "postgresql://h/sales", "hr", "postgresql://h/hr"},
      {"slash in a query value", "postgresql://h/chk?sslmode=require&sslrootcert=/x/ca.pem", "hr",
       "postgresql://h/hr?sslmode=require&sslrootcert=/x/ca.pem"},
      {"empty path", "postgresql://h/", "hr", "postgresql://h/hr"},
      {"hostile name", "postgresql://h/db", "x?sslmode=disable&host=evil#/", "postgresql://h/x%3Fsslmode%3Ddisable%26host%3Devil%23%2F"},
      {"unreserved kept", "postgresql://h/db", "A-z_0.9~", "postgresql://h/A-z_0.9~"},
      {"no path", "postgresql://h:5432", "hr", std::nullopt},
      {"no path but a query with a slash", "postgresql://h?sslrootcert=/x", "hr", std::nullopt},
      {"not a URL", "host=h dbname=x", "hr", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(switch_database_url(c.url, c.database), c.want);
  }
}

TEST(PgConnectOptions, StripsTheCacheCapacityAndFillsTheSettings) {
  auto settings = domain::ProviderSettings::defaults();
  settings.connect_timeout = std::chrono::seconds(7);
  auto prepared = prepare_connect("postgresql://u@h/db?statement-cache-capacity=5&application_name=x", settings);
  EXPECT_EQ(prepared.options.statement_cache_capacity, 5u);
  auto params = params_of(prepared);
  EXPECT_EQ(params["application_name"], "x");
  EXPECT_EQ(params["connect_timeout"], "7");
  EXPECT_EQ(params["keepalives"], "1");
  EXPECT_EQ(prepared.options.connect_timeout, std::chrono::seconds(7));

  auto own = params_of(prepare_connect("postgresql://h/db?connect_timeout=3&keepalives=0", settings));
  EXPECT_EQ(own["connect_timeout"], "3");
  EXPECT_EQ(own["keepalives"], "0");

  auto verify = params_of(prepare_connect("postgresql://h/db?sslmode=verify-full", settings));
  EXPECT_FALSE(verify["sslrootcert"].empty());
}

TEST(PgConnectOptions, InvalidStringsAreRedacted) {
  struct Case {
    const char* name;
    const char* url;
    const char* secret;
  } cases[] = {
      {"bad escape", "postgresql://u:ab%zzcd@h/db", "ab%zzcd"},
      {"bad escape, decoded part", "postgresql://u:s%41cret%zz@h/db", "sAcret"},
      {"bad ipv6", "postgresql://u:hunter2@[::1/db", "hunter2"},
      {"bad cache capacity", "postgresql://u:hunter2@h/db?statement-cache-capacity=x", "hunter2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      prepare_connect(c.url, domain::ProviderSettings::defaults());
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::CONN_001));
      EXPECT_TRUE(e.message().starts_with("Invalid connection string: ")) << e.message();
      EXPECT_EQ(e.message().find(c.secret), std::string::npos) << e.message();
    }
  }
}

TEST(PgParamCodec, EnumAndCountFailures) {
  domain::ColumnDescriptor mood;
  mood.type_name = "mood";
  mood.type_oid = 99999;
  mood.type_structure = domain::TypeStructure::Enum;
  mood.enum_labels = std::vector<std::string>{"happy", "sad"};
  domain::ColumnDescriptor many = mood;
  many.type_name = "big";
  many.enum_labels = std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  domain::ColumnDescriptor pseudo = mood;
  pseudo.type_name = "anyelement";
  pseudo.type_structure = domain::TypeStructure::Pseudo;
  struct Case {
    const char* name;
    domain::ParamValue value;
    domain::ColumnDescriptor hint;
    std::string message;
  } cases[] = {
      {"wrong case", std::string("HAPPY"), mood, "Invalid value 'HAPPY' for enum 'mood'. Valid: [happy, sad]"},
      {"over ten labels", std::string("z"), many, "Invalid value 'z' for enum 'big'. Valid: [a, b, c, d, e, f, g, h, i, j, … (2 more)]"},
      {"not a string", std::int32_t{1}, mood, "Enum column 'mood' expects a string value; got kind Int32"},
      {"pseudo", std::string("x"), pseudo, "Postgres does not accept bind for pseudo type 'anyelement' (structure: Pseudo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      postgres_query::bind_all({c.value}, {c.hint});
      ADD_FAILURE() << "bound";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::VALID_001));
      EXPECT_EQ(e.message(), c.message);
    }
  }
  auto ok = postgres_query::bind_all({std::string("sad"), domain::ParamValue{}}, {mood, mood});
  EXPECT_EQ(ok[0].type, 99999u);
  EXPECT_EQ(ok[0].bytes, "sad");
  EXPECT_EQ(ok[1].type, 99999u);
  EXPECT_FALSE(ok[1].bytes);
}

}  // namespace
}  // namespace quorvelin::providers::postgres
