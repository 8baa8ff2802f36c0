/*
 * Pins the exact text and JSON forms of AppError and checks the error catalogue entry by entry.
 * The rendered forms are compared as whole strings, so a change in key order, spacing or escaping
 * fails here.
 */
#include "base/error/app_error.h"

#include <gtest/gtest.h>

#include <set>

#include <sqlite3.h>

namespace quorvelin::lib {
namespace {

TEST(AppError, FromCodeJsonHasCodeMessageCategoryInOrder) {
  auto err = AppError::from_code(ErrorCode::RES_001);
  EXPECT_EQ(err.to_json_value().dump(),
            R"({"code":"RES_001","message":"Resource not found","category":"RESOURCE"})");
  EXPECT_EQ(err.to_string(), "[RES_001] Resource not found");
}

// The quote inside the value is escaped in both forms, by the JSON writer in one and by the debug
// quoting in the other.
TEST(AppError, ContextAppearsBetweenMessageAndCategory) {
  auto err = AppError::from_code(ErrorCode::CONN_002).with_context("connection_id", "c\"1");
  EXPECT_EQ(err.to_json_value().dump(),
            R"({"code":"CONN_002","message":"Connection not found","context":{"connection_id":"c\"1"},"category":"CONNECTION"})");
  EXPECT_EQ(err.to_string(), R"([CONN_002] Connection not found (context: {"connection_id": "c\"1"}))");
}

TEST(AppError, TextFormEscapesControlCharactersOfContext) {
  auto err = AppError::from_code(ErrorCode::CONN_002).with_context("k\\", std::string("a\0b\r\n\t\x1b\x7f\u00fc", 10));
  EXPECT_EQ(err.to_string(),
            "[CONN_002] Connection not found (context: {\"k\\\\\": \"a\\u{0}b\\r\\n\\t\\u{1b}\\u{7f}\u00fc\"})");
}

// Adding and then removing an entry is what produces a context that is present but empty.
TEST(AppError, EmptyContextIsEmptyObjectButNoTextClause) {
  auto err = AppError::from_code(ErrorCode::QUERY_001).with_context("k", "v");
  err.remove_context("k");
  EXPECT_EQ(err.to_json_value().dump(),
            R"({"code":"QUERY_001","message":"Query execution failed","context":{},"category":"QUERY"})");
  EXPECT_EQ(err.to_string(), "[QUERY_001] Query execution failed");
}

TEST(AppError, SameContextKeyTwiceKeepsSecondValue) {
  auto err = AppError::from_code(ErrorCode::SYS_001).with_context("op", "a").with_context("op", "b");
  EXPECT_EQ(err.context()->size(), 1u);
  EXPECT_EQ(err.context_value("op"), "b");
}

// Only context keys and values are quoted in the text form; the message goes in verbatim.
TEST(AppError, MessageQuotesAreNotEscapedInText) {
  AppError err(ErrorCode::VALID_001, R"(bad "name")");
  EXPECT_EQ(err.to_string(), R"([VALID_001] bad "name")");
}

// SQLITE_DONE is the exception: its text "ignored" must not appear.
TEST(AppError, ConversionsKeepForeignText) {
  auto none = AppError::from_sqlite(SQLITE_DONE, "ignored");
  EXPECT_EQ(none.code(), "RES_001");
  EXPECT_EQ(none.message(), "Resource not found");
  auto other = AppError::from_sqlite(SQLITE_CONSTRAINT, "UNIQUE constraint failed: t.a");
  EXPECT_EQ(other.code(), "SYS_004");
  EXPECT_EQ(other.message(), "UNIQUE constraint failed: t.a");
  auto json = AppError::from_json_error("unexpected end of input");
  EXPECT_EQ(json.code(), "SYS_002");
  EXPECT_EQ(json.message(), "unexpected end of input");
}

// Both optional keys, context and category, must be left out rather than written as null.
TEST(AppError, UncataloguedHasNoCategory) {
  auto err = AppError::uncatalogued("INVALID_CONFIG", "Host is required");
  EXPECT_EQ(err.to_json_value().dump(), R"({"code":"INVALID_CONFIG","message":"Host is required"})");
}

TEST(ErrorCatalogue, CodesAreUniqueWellFormedAndRoundTrip) {
  std::set<std::string_view> seen;
  // Casting each index works because the enumerators run from 0 without gaps.
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    auto text = error_code_str(code);
    SCOPED_TRACE(std::string(text));
    EXPECT_TRUE(seen.insert(text).second);
    auto us = text.find('_');
    // Asserted, not expected, since the arithmetic below needs a real position. For "RES_001" the
    // underscore is at 3, and 7 - 3 - 1 leaves three digits' room.
    ASSERT_NE(us, std::string_view::npos);
    EXPECT_EQ(text.size() - us - 1, 3u);
    EXPECT_EQ(error_code_from_str(text), code);
    // Only CONN_001 lacks a default message.
    EXPECT_EQ(error_code_default_message(code).empty(), code == ErrorCode::CONN_001);
  }
  EXPECT_FALSE(error_code_from_str("conn_002").has_value());
}

// Guards against deriving the category from the text before the underscore: SSH_001 and IAM_001
// both belong to CONNECTION.
TEST(ErrorCatalogue, CategoryFollowsCodeNotPrefix) {
  struct Case {
    ErrorCode code;
    std::string_view wire;
  } cases[] = {
      {ErrorCode::SSH_001, "CONNECTION"}, {ErrorCode::IAM_001, "CONNECTION"},
      {ErrorCode::FBK_001, "SYSTEM"},     {ErrorCode::UPD_001, "SYSTEM"},
      {ErrorCode::DRIVER_003, "SYSTEM"},  {ErrorCode::MCP_005, "SYSTEM"},
      {ErrorCode::ENC_006, "ENCRYPTION"}, {ErrorCode::SESSION_003, "SESSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(error_code_str(c.code)));
    EXPECT_EQ(category_wire_name(error_code_category(c.code)), c.wire);
  }
  EXPECT_EQ(error_code_default_message(ErrorCode::CONN_012), "Authentication failed \u2014 check username/password");
}

}  // namespace
}  // namespace quorvelin::lib
