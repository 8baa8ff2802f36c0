/*
 * Turns statement and object kinds into fixed display strings by using the enum's numeric value as
 * an index into a constant table. The strings have static storage, so the returned views stay
 * valid for the whole program and nothing is allocated.
 */
#include "sqlparse/ast.h"

namespace sqlparse {

std::string_view statement_kind_name(StatementKind kind) {
  // Position is the key: entry 0 is "Query" and entry 2 is "Update". A new enumerator needs its
  // string at the matching position, or the names after it shift by one.
  static constexpr std::string_view kNames[] = {
      "Query",      "Insert",      "Update",        "Delete",       "Merge",       "Explain",
      "DescribeTable", "Show",     "Pragma",        "Attach",       "Detach",      "Analyze",
      "Vacuum",     "Truncate",    "Create",        "Alter",        "Drop",        "Rename",
      "Call",       "Copy",        "SetVariable",   "SetRole",      "SetTimeZone", "SetNames",
      "SetTransaction", "Use",     "Begin",         "Commit",       "Rollback",    "Savepoint",
      "ReleaseSavepoint", "Grant", "Revoke",        "CommentOn",    "Declare",     "Fetch",
      "Close",      "Prepare",     "Execute",       "Deallocate",   "Kill",        "LockTables",
      "UnlockTables", "Lock",      "Flush",         "Discard",      "Listen",      "Notify",
      "Unlisten",   "Optimize",    "Reindex",       "Checkpoint",   "Reset",       "Load",
      "Cache",      "Uncache",     "System",        "Exists",       "Check",       "Repair",
      "Install",    "Handler",
  };
  auto i = static_cast<std::size_t>(kind);
  // The bound check stops a value past the table from reading beyond it: with 62 entries, index 62
  // gives "Unknown".
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

std::string_view object_kind_name(ObjectKind kind) {
  static constexpr std::string_view kNames[] = {
      "None",     "Table",     "View",       "MaterializedView", "Index",        "Schema",
      "Database", "Function",  "Procedure",  "Sequence",         "Type",         "Extension",
      "Role",     "User",      "Trigger",    "VirtualTable",     "Policy",       "Secret",
      "Domain",   "Event",     "Server",     "Tablespace",       "Dictionary",   "Rule",
      "Collation", "Aggregate", "Operator",  "Publication",      "Subscription", "Statistics",
      "Other",
  };
  auto i = static_cast<std::size_t>(kind);
  // The fallback has the same text as the last entry, so callers can't tell an out-of-range value
  // from a real "Other".
  return i < std::size(kNames) ? kNames[i] : "Other";
}

}  // namespace sqlparse
