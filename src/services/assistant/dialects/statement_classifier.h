// Statement classifiers: every SQL text a model sends is a read that may run at
// once, a write only the user may run, or refused with a reason. Built for one
// call with classifier_for and dropped after it. Pure and synchronous: no state,
// locks or I/O; classify never throws and fails closed.
#pragma once

#include <memory>
#include <string_view>

#include "domain/connections/database_type.h"
#include "domain/database/sql_dialect.h"
#include "services/assistant/dialects/statement_verdict.h"

namespace quorvelin::services::assistant::dialects {

class StatementClassifier {
 public:
  virtual ~StatementClassifier() = default;
  /// The verdict on the whole text (UTF-8) as the model sent it.
  virtual StatementVerdict classify(std::string_view text) const = 0;
};

class PostgresClassifier final : public StatementClassifier {
 public:
  StatementVerdict classify(std::string_view text) const override;
};

class MySqlClassifier final : public StatementClassifier {
 public:
  StatementVerdict classify(std::string_view text) const override;
};

class SqliteClassifier final : public StatementClassifier {
 public:
  StatementVerdict classify(std::string_view text) const override;
};

class MsSqlClassifier final : public StatementClassifier {
 public:
  StatementVerdict classify(std::string_view text) const override;
};

class ClickHouseClassifier final : public StatementClassifier {
 public:
  StatementVerdict classify(std::string_view text) const override;
};

class OracleClassifier final : public StatementClassifier {
 public:
  StatementVerdict classify(std::string_view text) const override;
};

/// The dialect classifier's verdict, raised by the keyword scan run twice (with
/// backslash escapes off, then on); on a tie the earlier verdict wins.
class GuardedClassifier final : public StatementClassifier {
 public:
  GuardedClassifier(std::unique_ptr<StatementClassifier> inner, BlockedPredicate is_blocked,
                    domain::SqlDialect dialect);
  StatementVerdict classify(std::string_view text) const override;

 private:
  std::unique_ptr<StatementClassifier> inner_;
  BlockedPredicate is_blocked_;
  domain::SqlDialect dialect_;
};

/// Engines whose statements are not checked as SQL: every text is blocked.
class UnsupportedEngineClassifier final : public StatementClassifier {
 public:
  explicit UnsupportedEngineClassifier(domain::DatabaseType type) : type_(type) {}
  StatementVerdict classify(std::string_view text) const override;

 private:
  domain::DatabaseType type_;
};

/// The guarded classifier of the type's dialect, or the unsupported-engine one.
std::unique_ptr<StatementClassifier> classifier_for(domain::DatabaseType type);

}  // namespace quorvelin::services::assistant::dialects
