/*
 * Checks how a driver failure, given as a kind and an optional SQLSTATE, turns into the error a
 * caller gets. probe_if_broken may add a probe_liveness entry to an existing error,
 * classify_connection_loss may replace that error with CONN_011, and connect_failure builds a new
 * error from the driver's text. Each test walks a table of rows, so a new rule is pinned by adding
 * a row, and SCOPED_TRACE puts the row's name into a failure's output. The failures are built by
 * hand, without a driver.
 */
#include "providers/database/utils/sql/connection_loss.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::sql_helpers {
namespace {

using lib::AppError;
using lib::ErrorCode;
using Kind = DriverFailure::Kind;

// A run that keeps the driver's words is only marked for the probe, and only when
// the connection itself failed; its code, text and context stay as they were.
TEST(ProbeIfBroken, MarksOnlyFailuresOfTheConnectionItself) {
  struct Case {
    const char* name;
    DriverFailure failure;
    // Whether the returned error must carry the probe_liveness entry.
    bool probe;
  } cases[] = {
      {"dropped socket", {Kind::Io, std::nullopt}, true},
      {"pool wait time-out", {Kind::PoolTimeout, std::nullopt}, true},
      {"server error", {Kind::Server, "42P01"}, false},
      {"admin shutdown, classified elsewhere", {Kind::Server, "57P01"}, false},
      {"tls", {Kind::Tls, std::nullopt}, false},
      {"closed pool", {Kind::Other, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppError given(ErrorCode::QUERY_001, "server closed the connection unexpectedly");
    // An entry set beforehand lets the checks tell a mark that was added from a context that was
    // replaced.
    given.with_context("position", "3");
    AppError got = probe_if_broken(c.failure, given);
    EXPECT_TRUE(got.is(ErrorCode::QUERY_001));
    EXPECT_EQ(got.message(), "server closed the connection unexpectedly");
    // ASSERT stops the test here, because the two checks after it dereference the context.
    ASSERT_TRUE(got.context().has_value());
    EXPECT_EQ(got.context()->count("position"), 1u);
    EXPECT_EQ(got.context()->count("probe_liveness"), c.probe ? 1u : 0u);
  }
}

// The kind is judged before the SQLSTATE: Io counts as lost even with 42000, and Other does not
// even with 08006. For Server failures class 08 is not taken as a whole: 08S01 and 08003 are lost,
// while 08004 and 08P01 keep the given error.
TEST(ClassifyConnectionLoss, ReportsLostServersAndMarksPoolTimeouts) {
  struct Case {
    const char* name;
    DriverFailure failure;
    // When set, a new error with a fixed text is expected in place of the given one.
    bool lost;
    // Read only for rows that are not lost.
    bool probe;
  } cases[] = {
      {"mysql link failure", {Kind::Server, "08S01"}, true, false},
      {"connection refused by server", {Kind::Server, "08004"}, false, false},
      {"connection does not exist", {Kind::Server, "08003"}, true, false},
      {"protocol violation the server answered", {Kind::Server, "08P01"}, false, false},
      {"admin shutdown", {Kind::Server, "57P01"}, true, false},
      {"query cancelled", {Kind::Server, "57014"}, false, false},
      {"server error without sqlstate", {Kind::Server, std::nullopt}, false, false},
      {"dropped socket", {Kind::Io, std::nullopt}, true, false},
      {"io with sqlstate", {Kind::Io, "42000"}, true, false},
      {"pool wait time-out", {Kind::PoolTimeout, std::nullopt}, false, true},
      {"closed pool", {Kind::Other, std::nullopt}, false, false},
      {"other kind with class 08", {Kind::Other, "08006"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppError given(ErrorCode::QUERY_001, "driver said no");
    // The statement is put in the context to show that a lost connection drops it and other
    // failures keep it.
    given.with_context("sql", "SELECT 1");
    AppError got = classify_connection_loss(c.failure, given);
    if (c.lost) {
      EXPECT_TRUE(got.is(ErrorCode::CONN_011));
      EXPECT_EQ(got.message(), "Connection lost - the database server is unreachable");
      EXPECT_FALSE(got.context().has_value());
    } else {
      EXPECT_TRUE(got.is(ErrorCode::QUERY_001));
      EXPECT_EQ(got.message(), "driver said no");
      EXPECT_EQ(got.context_value("sql"), "SELECT 1");
      // The mark's value is the text "1"; a key that is not there reads as nullopt.
      EXPECT_EQ(got.context_value("probe_liveness"), c.probe ? std::optional<std::string>("1") : std::nullopt);
    }
  }
}

// Compared word for word. The expected message is the caller's prefix, this sentence, then the
// driver's own text in parentheses.
constexpr const char* kOldProtocol =
    "the server offers no TLS version newer than 1.1, an old protocol version this client does not accept (it needs "
    "TLS 1.2 or later); the server's TLS must be upgraded";

// CONN_012 needs both a Server failure and a SQLSTATE of class 28, such as 28P01 or 28000. A
// server's 3D000, or 28P01 on a failure of kind Other, gives CONN_001. A password inside a
// connection URI comes out as three asterisks.
TEST(ConnectFailure, CodesByKindAndRedactsTheDriverText) {
  struct Case {
    const char* name;
    DriverFailure failure;
    const char* text;
    ErrorCode code;
    // The complete expected text, so a TLS hint that appears or vanishes in the wrong row fails
    // the test.
    std::string message;
  } cases[] = {
      {"wrong password", {Kind::Server, "28P01"}, "FATAL:  password authentication failed for user \"bob\"",
       ErrorCode::CONN_012, "Failed to create connection pool: FATAL:  password authentication failed for user \"bob\""},
      {"unknown role", {Kind::Server, "28000"}, "role missing", ErrorCode::CONN_012,
       "Failed to create connection pool: role missing"},
      {"class 28 lookalike", {Kind::Server, "3D000"}, "database \"x\" does not exist", ErrorCode::CONN_001,
       "Failed to create connection pool: database \"x\" does not exist"},
      {"sqlstate on a non-server failure", {Kind::Other, "28P01"}, "odd", ErrorCode::CONN_001,
       "Failed to create connection pool: odd"},
      {"refused", {Kind::Io, std::nullopt}, "connection refused", ErrorCode::CONN_001,
       "Failed to create connection pool: connection refused"},
      {"no tls at the server", {Kind::TlsMissing, std::nullopt}, "server does not support SSL", ErrorCode::CONN_001,
       std::string("Failed to create connection pool: server does not support SSL") + std::string(kTlsHint)},
      // Lowering the mode is never suggested after a certificate failure.
      {"certificate", {Kind::Tls, std::nullopt}, "certificate verify failed", ErrorCode::CONN_001,
       std::string("Failed to create connection pool: certificate verify failed") + std::string(kTlsCheckHint)},
      // The server's protocol is too old: named as such, and no hint about files or modes.
      {"server speaks only TLS 1.1", {Kind::Tls, std::nullopt}, "SSL error: tlsv1 alert protocol version",
       ErrorCode::CONN_001, std::string("Failed to create connection pool: ") + kOldProtocol +
                                " (SSL error: tlsv1 alert protocol version)"},
      {"old signature of the key exchange", {Kind::Tls, std::nullopt},
       "TLS/SSL error: legacy sigalg disallowed or unsupported", ErrorCode::CONN_001,
       std::string("Failed to create connection pool: ") + kOldProtocol +
           " (TLS/SSL error: legacy sigalg disallowed or unsupported)"},
      {"secret in text", {Kind::Other, std::nullopt}, "bad uri postgresql://u:hunter2@h/db", ErrorCode::CONN_001,
       "Failed to create connection pool: bad uri postgresql://u:***@h/db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppError got = connect_failure(c.failure, c.text, "Failed to create connection pool");
    // The code is streamed out because is() yields only a bool, which would not show what came
    // instead.
    EXPECT_TRUE(got.is(c.code)) << got.code();
    EXPECT_EQ(got.message(), c.message);
  }
}

}  // namespace
}  // namespace quorvelin::providers::sql_helpers
