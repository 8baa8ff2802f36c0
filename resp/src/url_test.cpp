/*
 * Checks URL parsing and the building of TLS contexts through tables of cases. Good addresses are
 * compared field by field, bad ones by error kind and exact message. The TLS cases compare just
 * the start of the message, since OpenSSL's own text may follow and can differ between its
 * versions.
 */
#include <gtest/gtest.h>

#include "resp/connection.h"

namespace resp {
namespace {

// Has PEM's begin and end lines but no certificate between them, so parsing the block fails. The
// text "not pem" used below has no block at all and leads to a different error.
const char* const kBrokenPem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

TEST(RespUrl, ReadsEveryPartOfTheAddress) {
  struct Case {
    const char* url;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> user, password;
    std::int64_t db;
    bool tls, insecure;
    // Defaults to true, so only the verify-ca row has to spell it out.
    bool check_host = true;
  };
  // 6379 and 0 are what info holds when the URL names no port or database. The escapes in
  // p%40ss%3Aw decode to p@ss:w after the split, and a raw @ in a password works too because the
  // last one counts.
  const std::vector<Case> cases = {
      {"redis://localhost", "localhost", 6379, {}, {}, 0, false, false},
      {"redis://127.0.0.1:7000/3", "127.0.0.1", 7000, {}, {}, 3, false, false},
      {"redis://:p%40ss%3Aw@h:1/", "h", 1, {}, "p@ss:w", 0, false, false},
      {"redis://alice:pw@h", "h", 6379, "alice", "pw", 0, false, false},
      {"rediss://h:6380#insecure", "h", 6380, {}, {}, 0, true, true},
      {"rediss://h", "h", 6379, {}, {}, 0, true, false},
      {"rediss://h#verify-ca", "h", 6379, {}, {}, 0, true, false, false},
      {"redis://h#insecure", "h", 6379, {}, {}, 0, false, false},
      {"redis://[::1]:6390/2", "::1", 6390, {}, {}, 2, false, false},
      {"redis://:a@b@h", "h", 6379, {}, "a@b", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ConnectionInfo info = parse_url(c.url);
    EXPECT_EQ(info.host, c.host);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.username, c.user);
    EXPECT_EQ(info.password, c.password);
    EXPECT_EQ(info.db, c.db);
    EXPECT_EQ(info.tls, c.tls);
    EXPECT_EQ(info.insecure, c.insecure);
    EXPECT_EQ(info.check_host, c.check_host);
    EXPECT_EQ(info.tls_context != nullptr, c.tls);
  }
}

TEST(RespUrl, RefusesOtherForms) {
  struct Case {
    const char* url;
    const char* message;
  };
  // The port rows cover an empty, a zero, a too large and a non-digit value. A URL that ends right
  // after the @ has credentials but no host.
  const std::vector<Case> cases = {
      {"http://h", "Redis URL must begin with redis:// or rediss://"},
      {"h:6379", "Redis URL must begin with redis:// or rediss://"},
      {"redis://", "Redis URL has no host"},
      {"redis://:secret@", "Redis URL has no host"},
      {"redis://h:", "Invalid port in Redis URL"},
      {"redis://h:0", "Invalid port in Redis URL"},
      {"redis://h:70000", "Invalid port in Redis URL"},
      {"redis://h:12a", "Invalid port in Redis URL"},
      {"redis://h/x", "Invalid database number in Redis URL"},
      {"redis://h/-1", "Invalid database number in Redis URL"},
      {"redis://h?db=1", "Redis URL takes no query parameters"},
      {"redis://h#other", "Unknown Redis URL fragment"},
      {"redis://:%zz@h", "Invalid percent-encoding in the URL's password"},
      {"redis://[::1", "Unclosed IPv6 address in Redis URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      parse_url(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kUrl);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(RespUrl, TlsMaterialNeedsTheTlsSchemeAndParsablePem) {
  struct Case {
    const char* name;
    const char* url;
    TlsMaterial material;
    const char* prefix;
  };
  // The material starts with client certificate, client key and CA, in that order. In the bad
  // chain row the certificate is read first, so the unusable key is never reached.
  const std::vector<Case> cases = {
      {"plain scheme", "redis://h", {}, "Constructing a TLS client requires a URL with the `rediss://` scheme"},
      {"no anchor", "rediss://h", {std::nullopt, std::nullopt, "not pem"}, "Unable to parse TLS trust anchors"},
      {"bad root", "rediss://h", {std::nullopt, std::nullopt, kBrokenPem}, "Unable to parse root certificate PEM: "},
      {"bad chain", "rediss://h", {kBrokenPem, "not pem", std::nullopt}, "Unable to parse client certificate chain PEM: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      with_tls_material(parse_url(c.url), c.material);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kTls);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
    }
  }
}

}  // namespace
}  // namespace resp
