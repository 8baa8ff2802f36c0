#include "domain/connections/connection_string_mask.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

TEST(ConnectionStringMask, MasksPasswordsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://app:s3cret@db:5432/x", "postgresql://app:***@db:5432/x"},
      {"MONGODB+SRV://u:p@c.example/db?retryWrites=true", "MONGODB+SRV://u:***@c.example/db?retryWrites=true"},
      {"mysql://root@localhost/db", "mysql://root@localhost/db"},
      {"redis://:pw@localhost:6379/0", "redis://***@localhost:6379/0"},
      {"rediss://justpassword@localhost", "rediss://***@localhost"},
      {"postgres://:pw@h/db", "postgres://***@h/db"},
      // Every scheme hides its user-info password, not only the well-known ones.
      {"clickhouse://u:pw@h:8123", "clickhouse://u:***@h:8123"},
      {"jdbc:sqlserver://u:pw@h", "jdbc:sqlserver://u:***@h"},
      {"host=h user=u password=secret dbname=d", "host=h user=u password=*** dbname=d"},
      {"mongodb://h/?tlsCertificateKeyFilePassword=kp&x=1", "mongodb://h/?tlsCertificateKeyFilePassword=***&x=1"},
      {"Server=h;PGPASSWORD=abc;Db=d", "Server=h;PGPASSWORD=***;Db=d"},
      {"postgresql://h/db?user=u&Password=x", "postgresql://h/db?user=u&Password=***"},
      {"mypassword=x", "mypassword=x"},
      {"Server=h;User Id=sa;Pwd=x;", "Server=h;User Id=sa;Pwd=***;"},
      // Shapes the masking cannot read are masked whole: a password may sit anywhere in them.
      {"no uri here", "***"},
      {"u:PW@host/db", "***"},
      {"redis//:PW@h:6379", "***"},
      {"mongodb:/u:PW@h", "***"},
      {"::::PW::::", "***"},
      {"postgres://u:p/w@h/db", "***"},
      {"postgres://u:PW@h/db?next=a://b", "***"},
      {"host=h password='p w'", "***"},
      {"Server=h;Password=p w;", "***"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_connection_string(c.in), c.out);
  }
}

TEST(ConnectionStringMask, FindsUserinfoInsideAuthority) {
  EXPECT_EQ(find_userinfo("postgresql://u:p@h/x"), std::make_pair(std::size_t{13}, std::size_t{16}));
  EXPECT_FALSE(find_userinfo("postgresql://h/x@y").has_value());
  EXPECT_FALSE(find_userinfo("no scheme").has_value());
  EXPECT_EQ(find_userinfo("redis://@h"), std::make_pair(std::size_t{8}, std::size_t{8}));
}

}  // namespace
}  // namespace quorvelin::domain
