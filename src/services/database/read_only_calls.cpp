/*
 * Goes through the resolved calls in order and turns the first one not allowed into a sentence; a
 * resolution marked unresolved is answered before any call is looked at.
 */
#include "services/database/read_only_calls.h"

#include "services/mcp/builtin_functions.h"

namespace quorvelin::services::database::read_only {

std::optional<std::string> refused_call(const domain::CallResolution& resolution, domain::SqlDialect dialect) {
  if (resolution.unresolved) {
    return "The server could not resolve the statement, so what it would run cannot be checked: " +
           *resolution.unresolved;
  }
  for (const auto& call : resolution.calls) {
    if (call.builtin && (call.engine_chosen || mcp::sql_functions::is_builtin(
                                                   dialect, mcp::sql_functions::full_lower(call.name)))) {
      continue;
    }
    std::string who = call.via.empty() ? std::string("The statement") : call.via;
    // The via text opens the sentence, so its first ASCII letter is raised: "the view v" becomes
    // "The view v".
    if (!who.empty() && who[0] >= 'a' && who[0] <= 'z') who[0] = static_cast<char>(who[0] - 'a' + 'A');
    return who + " runs '" + call.signature + "', which is not a built-in function known to be free of side effects.";
  }
  return std::nullopt;
}

}  // namespace quorvelin::services::database::read_only
