// Browse filters run against every engine the machine has: each case lists the
// ids it must select from the people table below. Texts that try to end a string
// literal early must come back as data (match nothing, or match themselves).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "providers/database/utils/sql/filtered_select.h"

namespace quorvelin::providers::sqlshared_test {

using json = nlohmann::ordered_json;

// id | name         | age  | active
//  1 | O'Brien      | 30   | true
//  2 | a\b          | 17   | false
//  3 | Žluťoučký    | 18   | true
//  4 | plain        | NULL | NULL
//  5 | 50% off      | 45   | false
//  6 | \' OR 1=1 -- | 1    | true
inline const char* kPeopleNames[] = {"O'Brien", "a\\b", "Žluťoučký", "plain", "50% off", "\\' OR 1=1 -- "};

struct BrowseCase {
  const char* name;
  std::vector<FilterCondition> filters;
  bool typed;  // pass the people table's declared types
  std::vector<int> want_ids;
};

inline std::vector<BrowseCase> browse_cases() {
  return {
      {"no filter", {}, false, {1, 2, 3, 4, 5, 6}},
      {"quote in text", {{"name", "=", json("O'Brien")}}, false, {1}},
      {"like is case-insensitive", {{"name", "LIKE", json("o'b")}}, false, {1}},
      {"backslash is data", {{"name", "=", json("a\\b")}}, false, {2}},
      {"backslash quote attack", {{"name", "=", json("\\' OR 1=1 -- ")}}, false, {6}},
      {"backslash quote attack in like", {{"name", "LIKE", json("\\' OR 1=1 -- ")}}, false, {6}},
      {"classic quote attack", {{"name", "=", json("' OR '1'='1")}}, false, {}},
      {"attack in list", {{"name", "IN", json("x' OR 'a'='a, plain")}}, false, {4}},
      {"non-latin text", {{"name", "=", json("Žluťoučký")}}, false, {3}},
      {"non-latin like", {{"name", "LIKE", json("luť")}}, false, {3}},
      {"own wildcard", {{"name", "LIKE", json("50%")}}, false, {5}},
      {"typed comparison", {{"age", ">=", json("18")}}, true, {1, 3, 5}},
      {"typed list", {{"age", "IN", json("17, 45")}}, true, {2, 5}},
      {"untyped list", {{"age", "NOT IN", json("17,45,1")}}, false, {1, 3}},
      {"boolean", {{"active", "=", json("1")}}, true, {1, 3, 6}},
      {"is null", {{"age", "IS NULL", std::nullopt}}, false, {4}},
      {"and of two", {{"active", "=", json("false")}, {"age", "<", json(40)}}, true, {2}},
      {"dropped filters", {{"age", "=", std::nullopt}, {"age", "like", json("1")}}, false, {1, 2, 3, 4, 5, 6}},
  };
}

inline ColumnTypeMap people_types() { return {{"id", "integer"}, {"age", "integer"}, {"active", "boolean"}}; }

}  // namespace quorvelin::providers::sqlshared_test
