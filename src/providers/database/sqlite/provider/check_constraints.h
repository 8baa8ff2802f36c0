// The CHECK constraints of a SQLite CREATE TABLE text, which SQLite keeps only as
// that text. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::providers::sqlite::sqlite_helpers {

struct CheckConstraint {
  std::string name;
  std::string expression;
};
/// The CHECK constraints of a CREATE TABLE text, in text order; unnamed ones are
/// check_1, check_2, ...
std::vector<CheckConstraint> parse_check_constraints(std::string_view create_sql);

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
