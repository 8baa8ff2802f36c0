/*
 * Feeds hand-built call resolutions to refused_call and compares the whole sentence, so a change
 * of wording fails here too.
 */
#include "services/database/read_only_calls.h"

#include <gtest/gtest.h>

namespace quorvelin::services::database::read_only {
namespace {

using domain::CallResolution;
using domain::ResolvedCall;
using domain::SqlDialect;

// The leading 1 is the same for each call because refused_call does not read that field; an empty
// via makes the sentence start with "The statement".
ResolvedCall call(std::string signature, std::string name, bool builtin, bool engine_chosen, std::string via = {}) {
  return ResolvedCall{1, std::move(signature), std::move(name), builtin, engine_chosen, std::move(via)};
}

// The view case puts an allowed call before a refused one, which shows that the loop goes on after
// a pass. The overload case keeps the allowed name "lower" but has builtin false, so the name
// alone is not enough.
TEST(RefusedCall, OnlyAllowedOrEngineChosenBuiltInsPass) {
  struct Case {
    const char* what;
    CallResolution resolution;
    std::optional<std::string> sentence;
  } cases[] = {
      {"nothing called", {}, std::nullopt},
      {"an allowed built-in", {{call("lower(text)", "lower", true, false)}}, std::nullopt},
      {"a built-in operator's function", {{call("int4pl(integer,integer)", "int4pl", true, true)}}, std::nullopt},
      {"a built-in off the list, through a view",
       {{call("lower(text)", "lower", true, false), call("lo_create(oid)", "lo_create", true, false, "the view v")}},
       "The view v runs 'lo_create(oid)', which is not a built-in function known to be free of side effects."},
      {"a user's overload of an allowed name",
       {{call("public.lower(integer)", "lower", false, false)}},
       "The statement runs 'public.lower(integer)', which is not a built-in function known to be free of side "
       "effects."},
      // Engine-chosen vouches only for built-ins.
      {"a user's function behind a user operator",
       {{call("plus(integer,text)", "plus", false, true, "the operator +(integer,text)")}},
       "The operator +(integer,text) runs 'plus(integer,text)', which is not a built-in function known to be free "
       "of side effects."},
      {"not resolved", {{}, "the server did not show how it reads the statement"},
       "The server could not resolve the statement, so what it would run cannot be checked: the server did not "
       "show how it reads the statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides are optionals, so a pass must be nullopt; an empty sentence would not equal it.
    EXPECT_EQ(refused_call(c.resolution, SqlDialect::Postgres), c.sentence);
  }
}

}  // namespace
}  // namespace quorvelin::services::database::read_only
