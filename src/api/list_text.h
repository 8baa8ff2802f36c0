// The text of a list answer, written while the store's rows are read: no vector of
// records and no tree of values stands beside it.
#pragma once

#include <string>

#include "base/dispatcher/invocation.h"
#include "support/json/answer_space.h"
#include "support/json/array_text.h"

namespace quorvelin::api {

/// Runs `write(text)` and answers the text. Text that is not UTF-8 fails the call
/// with dump()'s own words, as the dispatcher answers a result it cannot write.
template <class Write>
std::string list_text(Write&& write) {
  std::string out;
  support::json::reserve_answer_space(out);
  try {
    write(out);
  } catch (const nlohmann::json::type_error& e) {
    throw lib::CallFailure(e.what());
  }
  return out;
}

}  // namespace quorvelin::api
