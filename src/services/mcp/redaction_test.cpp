#include "services/mcp/redaction.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvelin::services::mcp {
namespace {

struct Case {
  std::string in;
  std::string out;
};

void expect_all(const RedactionContext& context, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(errors::redact(context, c.in), c.out) << c.in;
}

TEST(Redaction, FixedPatterns) {
  const RedactionContext none;
  expect_all(none, {
      // URLs: scheme to the next blank or quote, words around kept.
      {"failed: postgres://admin:s3cret@db.example.com:5432/orders?sslmode=require now",
       "failed: [redacted] now"},
      {"see 'https://x.io/a' and \"ftp+ssl://h\"", "see '[redacted]' and \"[redacted]\""},
      {"1abc://host", "1[redacted]"},
      {"no scheme ://host here", "no scheme ://host here"},
      // User at host, also with a port or a bracketed address.
      {"login admin@db.example.com:5432 refused", "login [redacted] refused"},
      {"as root@[::1]:22", "as [redacted]"},
      {"a@ b", "a@ b"},
      // Paths of two or more segments, with the character before them.
      {"cannot open /var/lib/qv/data.db now", "cannot open[redacted] now"},
      {"/etc/passwd", "[redacted]"},
      {"file=/home/u/x", "file[redacted]"},
      {"in (/srv/a/)", "in [redacted]"},
      {"in (/srv/a) ok", "in [redacted] ok"},
      {"temp /tmp stays", "temp /tmp stays"},
      {"ratio a/b/c", "ratio a/b/c"},
      {"open C:\\Users\\me\\db.mdf failed", "open [redacted] failed"},
      // IPv4 with or without a port; three groups stay.
      {"host 10.0.0.12 down", "host [redacted] down"},
      {"host 10.0.0.12:5432, retry", "host [redacted], retry"},
      {"version 1.2.3 ok", "version 1.2.3 ok"},
      {"x1.2.3.4", "x1.2.3.4"},
      // Bracketed IPv6 with a port.
      {"at [fe80::1ff:fe23:4567:890a]:5432.", "at [redacted]."},
      {"list [xy] stays", "list [xy] stays"},
      // Nothing to find: unchanged.
      {"syntax error at or near \"SELEC\"", "syntax error at or near \"SELEC\""},
      {"", ""},
  });
}

TEST(Redaction, SecretsAnywhereTermsOnlyAsWholeWords) {
  RedactionContext context;
  context.secrets = {"hunter2", "/opt/keys/client.pem"};
  context.terms = {"dbhost", "alice"};
  expect_all(context, {
      {"password hunter2 rejected", "password [redacted] rejected"},
      {"xhunter2y and hunter2hunter2", "x[redacted]y and [redacted][redacted]"},
      {"key /opt/keys/client.pem unreadable", "key [redacted] unreadable"},
      {"user alice at dbhost", "user [redacted] at [redacted]"},
      {"(alice)", "([redacted])"},
      {"alice1 alice_ _alice malice", "alice1 alice_ _alice malice"},
      // Word characters are Unicode letters and digits.
      {"\u00e9alice alice\u00fc alice\u0663 \u4e2ddbhost", "\u00e9alice alice\u00fc alice\u0663 \u4e2ddbhost"},
      {"\u00ab" "alice\u00bb", "\u00ab[redacted]\u00bb"},
      // A miss does not stop the search.
      {"alicealice alice", "alicealice [redacted]"},
  });
}

TEST(Redaction, TheCallsPortPattern) {
  RedactionContext context;
  context.extra = RedactionPattern::compile(fmt::format(R"((?i)(?:\bport\b\s*[=:]?\s*|:){}\b)", 6543));
  ASSERT_TRUE(context.extra);
  expect_all(context, {
      {"refused on PORT = 6543 today", "refused on [redacted] today"},
      {"refused on port 6543", "refused on [redacted]"},
      {"dbhost:6543 down", "dbhost[redacted] down"},
      {"id 65430 and 6543 alone", "id 65430 and 6543 alone"},
  });
  EXPECT_FALSE(RedactionPattern::compile("(unclosed"));
}

TEST(Redaction, TheMarkerIsNeverRedactedAgain) {
  for (std::string text : {"postgres://a@b/c 10.1.1.1 u@h /a/b C:\\x [::1]:1 =/p/q", "[redacted]"}) {
    auto once = errors::redact(RedactionContext{}, text);
    EXPECT_NE(once.find("[redacted]"), std::string::npos);
    EXPECT_EQ(errors::redact(RedactionContext{}, once), once) << once;
  }
}

TEST(Redaction, HostileInputAlwaysGivesATextBack) {
  RedactionContext context;
  context.secrets = {"pw"};
  context.terms = {"h\xff"};
  // Invalid UTF-8 and NUL bytes.
  const char raw[] = "a\xc3(\xff\xfe user@h\0st /a/\xff/b 1.2.3.4";
  std::string broken(raw, sizeof raw - 1);
  auto out = errors::redact(context, broken);
  EXPECT_NE(out.find("[redacted]"), std::string::npos);
  EXPECT_EQ(out.find("1.2.3.4"), std::string::npos);

  // A backtracking pattern of the caller's: ended by the limits, the unchecked
  // rest is not passed on.
  context.extra = RedactionPattern::compile("(a+)+$");
  ASSERT_TRUE(context.extra);
  std::string evil = std::string(40, 'a') + "!";
  auto cut = errors::redact(context, "ok " + evil);
  EXPECT_TRUE(cut == "ok " + evil || cut.find(evil) == std::string::npos) << cut;

  // Long runs that would cost quadratic time with plain patterns.
  RedactionContext none;
  for (std::string unit : {"a", "1.", "a:/", "x@", "/a", "[a", "a:/ x@ /a [a 1.2.3"}) {
    std::string big;
    while (big.size() < (unit.size() > 3 ? 10u << 20 : 1u << 20)) big += unit;
    auto result = errors::redact(none, big);
    EXPECT_FALSE(result.empty()) << unit;
  }
}

}  // namespace
}  // namespace quorvelin::services::mcp
