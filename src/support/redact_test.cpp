#include "support/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvelin::support::redact {
namespace {

TEST(Redact, MasksUrlPasswords) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"postgres keeps user, host, port and path", "postgresql://admin:s3cret@db.example.com:5432/app?sslmode=require",
       "postgresql://admin:***@db.example.com:5432/app?sslmode=require"},
      {"redis password without user", "redis://hunter2@127.0.0.1:6379/0", "redis://***@127.0.0.1:6379/0"},
      {"redis scheme in capitals keeps its case", "REDISS://hunter2@cache:6380", "REDISS://***@cache:6380"},
      {"mysql bare user name is kept", "mysql://root@localhost:3306/db", "mysql://root@localhost:3306/db"},
      {"redis empty user information is kept", "redis://@localhost:6379", "redis://@localhost:6379"},
      {"empty user name drops the colon", "mongodb+srv://:pw@cluster0.example.net/db",
       "mongodb+srv://***@cluster0.example.net/db"},
      {"empty password", "mysql://app:@h/db", "mysql://app:***@h/db"},
      {"at the start, after a blank, a quote and =",
       "postgres://a:b@h url 'mysql://c:d@h' DSN=mongodb://e:f@h",
       "postgres://a:***@h url 'mysql://c:***@h' DSN=mongodb://e:***@h"},
      {"two URLs in one text", "from mariadb://u1:p1@a to mariadb://u2:p2@b",
       "from mariadb://u1:***@a to mariadb://u2:***@b"},
      // Any scheme, not only the engines': connection strings of every engine pass here.
      {"other engine schemes", "sqlserver://sa:Pa55@host:1433 clickhouse://default:pw@ch:8123",
       "sqlserver://sa:***@host:1433 clickhouse://default:***@ch:8123"},
      {"http proxy", "proxy http://bob:pw@proxy.local:3128 used", "proxy http://bob:***@proxy.local:3128 used"},
      {"scheme glued to a longer word is still a scheme", "xpostgres://u:p@h", "xpostgres://u:***@h"},
      {"bare user of another scheme is kept", "ssh://git@example.com/repo", "ssh://git@example.com/repo"},
      // A raw "@" inside a password: URL parsers split at the last "@", so must we.
      {"password containing @", "postgres://u:p@ss@host/db", "postgres://u:***@host/db"},
      {"a @ after the path is no user information", "https://example.com/users/@me", "https://example.com/users/@me"},
      {"no @ at all", "postgres://localhost:5432/db", "postgres://localhost:5432/db"},
      {"white space ends the user information", "postgres://u:p x@y", "postgres://u:p x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.input), c.expected);
  }
}

TEST(Redact, MasksPasswordPairs) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"space separated connection string", "host=db port=5432 password=s3cret user=app",
       "host=db port=5432 password=*** user=app"},
      {"environment style PGPASSWORD", "PGPASSWORD=abc pg_dump -h x", "PGPASSWORD=*** pg_dump -h x"},
      {"key keeps its letter case", "PassWord=abc", "PassWord=***"},
      {"pair inside a URL query", "mongodb://h/?tls=true&tlsCertificateKeyFilePassword=k3y&authSource=admin",
       "mongodb://h/?tls=true&tlsCertificateKeyFilePassword=***&authSource=admin"},
      {"fragment ends the value", "x?password=abc#frag", "x?password=***#frag"},
      {"letters before password: not the key", "mypassword=abc newpassword=def", "mypassword=abc newpassword=def"},
      {"digits before password: not the key", "2password=abc", "2password=abc"},
      {"pg prefix only at a word start", "xpgpassword=abc", "xpgpassword=abc"},
      // libpq reads blanks after "=" as no part of the value: "next" is the password.
      {"blank after the equals sign", "password= next", "password=***"},
      {"blanks around the equals sign", "host = db password = 'MKpgpw01x' user = u", "host = db password=*** user = u"},
      {"blanks and an escaped quote", R"(password = 'it\'s secret' port=5)", "password=*** port=5"},
      {"tab before the equals sign", "password\t=abc", "password=***"},
      {"a line break is no blank of the pair", "password\n= abc", "password\n= abc"},
      {"SQL Server PWD", "Server=tcp:h,1433;UID=sa;PWD=Pa55word;Encrypt=yes", "Server=tcp:h,1433;UID=sa;PWD=***"},
      {"SQL Server Password key", "Data Source=h;User ID=sa;Password = Pa55", "Data Source=h;User ID=sa;Password=***"},
      {"ODBC braces with a closing brace doubled", "UID=sa;PWD={a;b}}c d};Server=h", "UID=sa;PWD=***;Server=h"},
      {"pwd inside a word is no key", "cwd=/x mypwd=y", "cwd=/x mypwd=y"},
      {"empty value at the end", "user=a password=", "user=a password=***"},
      {"underscore-joined variable names", "DB_PASSWORD=abc MYSQL_PASSWORD=def", "DB_PASSWORD=*** MYSQL_PASSWORD=***"},
      {"quoted value with blanks", "host=h password='my secret' user=u", "host=h password=*** user=u"},
      {"double-quoted value with escaped quote", R"(password="a \" b" x=1)", "password=*** x=1"},
      {"unterminated quote runs as a plain value", "password='abc def", "password=*** def"},
      {"both passes", "postgres://u:p@h/db?password=q", "postgres://u:***@h/db?password=***"},
      {"nothing to mask", "SELECT * FROM users WHERE name = 'pass'", "SELECT * FROM users WHERE name = 'pass'"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.input), c.expected);
  }
}

TEST(Redact, HandlesUnicodeAndBrokenBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // A letter of any script before the key is no word start.
      {"accented letter before the key", "\xc3\xa9password=abc", "\xc3\xa9password=abc"},
      {"non-breaking space ends the value", "password=abc\xc2\xa0rest", "password=***\xc2\xa0rest"},
      {"ideographic space ends the user information", "postgres://u:p\xe3\x80\x80x@h", "postgres://u:p\xe3\x80\x80x@h"},
      {"invalid UTF-8 around a secret", "\xff\xfe password=abc \xc3", "\xff\xfe password=*** \xc3"},
      // A Latin-1 message quoting a statement: the secret's own bytes are not UTF-8.
      {"Latin-1 inside a quoted password", "ERREUR: password='caf\xe9 cr\xe8me' pr\xe8s", "ERREUR: password=*** pr\xe8s"},
      {"Latin-1 inside an unquoted password", "password=caf\xe9s x", "password=*** x"},
      {"Latin-1 inside a URL password", "\xe9 postgres://u:p\xe9ss@h/db", "\xe9 postgres://u:***@h/db"},
      // Undecodable bytes count as no letter: this masks more, never less.
      {"a byte that is not UTF-8 before the key", "\xe9password=abc", "\xe9password=***"},
      {"a truncated sequence before the key", "\xe2\x82password=abc", "\xe2\x82password=***"},
      {"non-ASCII letter before a scheme", "\xc3\xb1postgres://u:p@h", "\xc3\xb1postgres://u:***@h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.input), c.expected);
  }
}

TEST(Redact, IsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      for (int n = 0; n < 200; ++n) results[i] = redact_secrets("redis://pw@h password=x");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "redis://***@h password=***");
}

}  // namespace
}  // namespace quorvelin::support::redact
