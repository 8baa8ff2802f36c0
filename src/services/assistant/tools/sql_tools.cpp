// The SQL family: catalogue, schema search and sampling, plans and the one
// statement tool. Each reaches the database only through the context's ports.
#include <string>

#include "services/assistant/dialects/keyword_scan.h"
#include "services/assistant/dialects/statement_classifier.h"
#include "services/assistant/tools/arguments.h"
#include "services/assistant/tools/descriptions.h"
#include "services/assistant/tools/registry.h"
#include "services/assistant/validators/byte_cap.h"

namespace quorvelin::services::assistant::tools {

namespace {

using lib::AppError;

/// The agent server's approval wait, in whole seconds, as agents are told.
constexpr int kApprovalWaitSeconds = 45;
// get_table_schema accepts 20 names and refuses 21. Its definition states the same bound as a
// literal maxItems of 20, so the two have to change together.
constexpr std::size_t kMaxTables = 20;
// Caps what search_columns puts in its answer. The port is not told of it and may hand back a
// longer list.
constexpr std::size_t kMaxColumnMatches = 50;

using args::integer_property;
using args::object_schema;

Json string_property(const char* description) { return args::typed_property("string", description); }

// Offered by list_tables and get_table_schema, which resolve it through target_database; the other
// tools that need a database take the context's directly.
Json database_property() { return string_property("Database name. Omit to use connection default."); }

// An absent text becomes an explicit null, so the key stays in the answer and reads as "none set".
Json nullable_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

/// The database argument when it is a JSON string, else the context's.
std::optional<std::string> target_database(const Json& arguments, const ToolContext& context) {
  // A number or null under "database" raises no error; the call quietly goes to the context's
  // database, which may itself be unset and then reaches the port as no value.
  if (auto given = args::string_member(arguments, "database")) return given;
  return context.database;
}

// A context without its port is the caller's fault, answered like a port failure.
const SchemaReaderPort& schema_of(const ToolContext& context) {
  // Called inside the port_call callbacks, so this throw takes the same road as an error from the
  // port. The reference returned points into what the context holds and must not outlive it.
  if (!context.schema) throw AppError(lib::ErrorCode::SYS_001, "schema reader missing from context");
  return *context.schema;
}

const StatementRunner& runner_of(const ToolContext& context) {
  // execute_statement calls this inside its own try block, so a missing runner comes back as tool
  // error text carrying SYS_001.
  if (!context.runner) throw AppError(lib::ErrorCode::SYS_001, "statement runner missing from context");
  return *context.runner;
}

// Answers from the context alone: it needs no port, and gives null when the context names no
// database.
class GetCurrentDatabase final : public AssistantTool {
 public:
  std::string_view name() const override { return "get_current_database"; }
  ToolDefinition definition() const override {
    return {std::string(name()), texts::k_get_current_database, object_schema(Json::object())};
  }
  ToolOutput execute(Json, const ToolContext& context) const override {
    return ToolOutput::json(Json{{"database", nullable_text(context.database)}});
  }
};

class ListDatabases final : public AssistantTool {
 public:
  std::string_view name() const override { return "list_databases"; }
  ToolDefinition definition() const override {
    return {std::string(name()), texts::k_list_databases, object_schema(Json::object())};
  }
  ToolOutput execute(Json, const ToolContext& context) const override {
    return args::port_call(name(), context.dropped, [&] {
      const auto names = schema_of(context).list_databases(context.connection_id);
      Json out = Json::object();
      out["databases"] = names;
      out["count"] = names.size();
      // Taken from the context and not checked against the list, so it can be null or a name that
      // the list does not hold.
      out["default"] = nullable_text(context.database);
      return ToolOutput::json(std::move(out));
    });
  }
};

class ListTables final : public AssistantTool {
 public:
  std::string_view name() const override { return "list_tables"; }
  ToolDefinition definition() const override {
    return {std::string(name()), texts::k_list_tables, object_schema(Json{{"database", database_property()}})};
  }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    return args::port_call(name(), context.dropped, [&] {
      const auto entries = schema_of(context).list_tables(context.connection_id, target_database(arguments, context));
      Json tables = Json::array();
      for (const auto& e : entries) {
        Json t = Json::object();
        t["name"] = e.name;
        // An entry without a schema gets no "schema" key at all, unlike the database fields of the
        // other answers, which turn to null.
        if (e.schema) t["schema"] = *e.schema;
        t["kind"] = e.kind;
        tables.push_back(std::move(t));
      }
      return ToolOutput::json(Json{{"tables", std::move(tables)}, {"count", entries.size()}});
    });
  }
};

// Checks its arguments fully before the port call, so a malformed request costs no catalogue read
// and gets a text that tells the model what to pass instead.
class GetTableSchema final : public AssistantTool {
 public:
  std::string_view name() const override { return "get_table_schema"; }
  ToolDefinition definition() const override {
    // These bounds are what the caller is told; execute checks the element type, the empty list
    // and the maximum again itself rather than rely on the caller having kept to them.
    Json tables{{"type", "array"},
                {"items", Json{{"type", "string"}}},
                {"minItems", 1},
                {"maxItems", 20},
                {"description", "Table names to inspect. Case-insensitive match."}};
    return {std::string(name()), texts::k_get_table_schema,
            object_schema(Json{{"tables", std::move(tables)}, {"database", database_property()}}, Json{"tables"})};
  }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    // Stays null when the arguments are no object, or when "tables" is missing, not an array or
    // empty; all four get the same answer. Otherwise it points into arguments, which must stay
    // unmoved until the names are copied out.
    const Json* list = nullptr;
    if (arguments.is_object()) {
      auto it = arguments.find("tables");
      if (it != arguments.end() && it->is_array() && !it->empty()) list = &*it;
    }
    if (!list) {
      return ToolOutput::error("Missing or empty 'tables' array. Expected: { tables: [string], database?: string }");
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& element = (*list)[i];
      // The first entry of another type ends the call, named by its zero-based index: ["users", 7]
      // is refused for tables[1]. Nothing is converted or skipped, so the names that go on match
      // the request one for one.
      if (!element.is_string()) {
        return ToolOutput::error("All 'tables' entries must be strings. tables[" + std::to_string(i) + "] is " +
                                 std::string(args::json_type_name(element)) +
                                 " \u2014 pass an array of table-name strings.");
      }
      names.push_back(element.get<std::string>());
    }
    // Runs after the type check, so 25 entries with a number among them report the number, not the
    // count. Repeated names are not merged and count towards the maximum.
    if (names.size() > kMaxTables) {
      return ToolOutput::error("Too many tables in one call (" + std::to_string(names.size()) + "). Max " +
                               std::to_string(kMaxTables) + " per call \u2014 split into multiple calls.");
    }
    return args::port_call(name(), context.dropped, [&] {
      const auto found = schema_of(context).describe_tables(context.connection_id, target_database(arguments, context),
                                                         names);
      Json tables = Json::array();
      for (const auto& d : found) {
        Json t = Json::object();
        t["name"] = d.name;
        if (d.schema) t["schema"] = *d.schema;
        Json columns = Json::array();
        for (const auto& c : d.columns) {
          columns.push_back(Json{{"name", c.name}, {"data_type", c.data_type}, {"nullable", c.nullable}});
        }
        t["columns"] = std::move(columns);
        // Tables without a primary key or foreign keys leave the key out, which keeps the answer
        // short; "columns" is present even when empty.
        if (!d.primary_key.empty()) t["primary_key"] = d.primary_key;
        if (!d.foreign_keys.empty()) {
          Json keys = Json::array();
          for (const auto& f : d.foreign_keys) {
            keys.push_back(Json{{"columns", f.columns},
                                {"references_table", f.referenced_table},
                                {"references_columns", f.referenced_columns}});
          }
          t["foreign_keys"] = std::move(keys);
        }
        tables.push_back(std::move(t));
      }
      // "found" counts what the port described and "requested" the names as sent, repeats
      // included. Two descriptions for three names give found 2, requested 3; the answer does not
      // list which name is missing.
      return ToolOutput::json(Json{{"tables", std::move(tables)}, {"found", found.size()}, {"requested", names.size()}});
    });
  }
};

// Searches the context's database; its schema offers no database argument, and one sent anyway is
// ignored.
class SearchColumns final : public AssistantTool {
 public:
  std::string_view name() const override { return "search_columns"; }
  ToolDefinition definition() const override {
    return {std::string(name()), texts::k_search_columns,
            object_schema(Json{{"pattern", string_property("Substring to match against column names "
                                                           "(case-insensitive). Example: 'email' matches "
                                                           "'user_email', 'EmailAddress', etc.")}},
                          Json{"pattern"})};
  }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    auto pattern = args::string_member(arguments, "pattern");
    if (!pattern) return ToolOutput::error("search_columns requires `pattern` (string).");
    // Refused apart from a missing pattern because an empty substring matches every column name,
    // which would fill the answer with arbitrary columns.
    if (args::blank(*pattern)) return ToolOutput::error("search_columns `pattern` must not be empty.");
    return args::port_call(name(), context.dropped, [&] {
      const auto matches = schema_of(context).search_columns(context.connection_id, context.database, *pattern);
      Json list = Json::array();
      for (std::size_t i = 0; i < matches.size() && i < kMaxColumnMatches; ++i) {
        const auto& m = matches[i];
        Json j = Json::object();
        j["table"] = m.table;
        if (m.schema) j["schema"] = *m.schema;
        j["column"] = m.column;
        j["data_type"] = m.data_type;
        list.push_back(std::move(j));
      }
      Json out = Json::object();
      out["pattern"] = *pattern;
      // Has to be read before the list is moved into "matches" below; afterwards the size would no
      // longer be that of the list.
      out["returned"] = list.size();
      // Compares the port's full count with the cap: 51 matches give returned 50 and truncated
      // true, while exactly 50 give returned 50 and truncated false.
      out["truncated"] = matches.size() > kMaxColumnMatches;
      out["matches"] = std::move(list);
      return ToolOutput::json(std::move(out));
    });
  }
};

class GetSampleValues final : public AssistantTool {
 public:
  std::string_view name() const override { return "get_sample_values"; }
  ToolDefinition definition() const override {
    Json properties{{"table", string_property("Table name. May include `schema.table` qualifier.")},
                    {"column", string_property("Column name within `table`.")},
                    {"limit", integer_property(1, 50, "Max distinct values to return. Default 10.")}};
    return {std::string(name()), texts::k_get_sample_values,
            object_schema(std::move(properties), Json{"table", "column"})};
  }
  // The answer carries cell values from the user's table, not just catalogue facts as in the tools
  // above.
  bool reads_data() const override { return true; }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    auto table = args::string_member(arguments, "table");
    if (!table) return ToolOutput::error("get_sample_values requires `table` (string).");
    auto column = args::string_member(arguments, "column");
    if (!column) return ToolOutput::error("get_sample_values requires `column` (string).");
    // Both names are checked before the port sees them; a message from the check is the tool's
    // answer, and no message means the name may go on.
    if (auto e = args::identifier_error("table", *table)) return ToolOutput::error(*e);
    if (auto e = args::identifier_error("column", *column)) return ToolOutput::error(*e);
    // Out-of-range values are pulled in, not refused: 500 becomes 50 and 0 becomes 1. The bounds
    // repeat those in the definition. The answer reports the resulting limit, so a caller who
    // asked for 500 can see that 50 applied.
    const std::uint32_t limit = args::clamped_integer(arguments, "limit", 1, 50, 10);
    return args::port_call(name(), context.dropped, [&] {
      auto values = schema_of(context).sample_values(context.connection_id, context.database, *table, *column, limit);
      Json out = Json::object();
      out["table"] = *table;
      out["column"] = *column;
      out["limit"] = limit;
      // Read before the values are moved into the answer on the next line.
      out["returned"] = values.size();
      out["values"] = Json(std::move(values));
      return ToolOutput::json(std::move(out));
    });
  }
};

class ExplainStatement final : public AssistantTool {
 public:
  std::string_view name() const override { return "explain_statement"; }
  ToolDefinition definition() const override {
    return {std::string(name()), texts::k_explain_statement,
            object_schema(Json{{"statement", string_property("The SELECT statement to explain (no leading EXPLAIN "
                                                             "\u2014 added internally).")}},
                          Json{"statement"})};
  }
  // Counted as reading data although the answer holds a plan and warnings, no rows.
  bool reads_data() const override { return true; }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    auto statement = args::string_member(arguments, "statement");
    if (!statement) return ToolOutput::error("Missing or non-string 'statement' field. Expected: { statement: string }");
    if (args::blank(*statement)) return ToolOutput::error("'statement' is empty.");
    // The classifier is picked by the connection's engine, so the context's database type has to
    // be that of the connection the statement will run on.
    const auto verdict = dialects::classifier_for(context.database_type)->classify(*statement);
    // Only Read goes on to the port. There is no default: a new verdict kind without its own
    // returning case would drop out of the switch and be explained like a read.
    switch (verdict.kind) {
      case dialects::VerdictKind::Read: break;
      case dialects::VerdictKind::ProposeAsText:
        return ToolOutput::error("Cannot EXPLAIN write statement (DML): " + verdict.reason +
                                 "\nOnly read-shaped statements (SELECT) are explainable.");
      case dialects::VerdictKind::Blocked: return ToolOutput::error("Statement rejected: " + verdict.reason);
    }
    return args::port_call(name(), context.dropped, [&] {
      auto plan = schema_of(context).explain(context.connection_id, *statement);
      Json out = Json::object();
      out["plan"] = std::move(plan.plan);
      out["warnings"] = plan.warnings;
      return ToolOutput::json(std::move(out));
    });
  }
};

// Cells are placed by position under "columns". A row may be shorter than the column list and is
// not padded: two columns can come with [[1,"x"],[null]].
Json rows_json(const StatementRows& rows) {
  Json out = Json::array();
  for (const auto& row : rows.rows) out.push_back(Json(row));
  return out;
}

// Classifies the statement, then sends it down one of two roads: the context's approved writer
// when there is one, else the read-only runner. Failures on either road become error text for the
// model, and a successful answer passes the byte cap last.
class ExecuteStatement final : public AssistantTool {
 public:
  std::string_view name() const override { return "execute_statement"; }
  ToolDefinition definition() const override {
    Json properties{
        {"statement", string_property("The SQL statement to execute: a read, or a write only where this tool's "
                                      "description allows one (then it runs only once the user approved it).")},
        {"limit", integer_property(1, 1000, "Max rows to return. Defaults to 100.")}};
    return {std::string(name()), texts::k_execute_statement, object_schema(std::move(properties), Json{"statement"})};
  }
  // The text is built on the first call and kept in a static, because the view returned must stay
  // valid after the function ends; a view of a local string would dangle.
  std::optional<std::string_view> mcp_description() const override {
    static const std::string text = [] {
      std::string t = texts::k_mcp_execute_statement;
      // Puts 45 in place of the first {} in the template. The template must keep that placeholder:
      // without it, find returns npos and replace throws std::out_of_range.
      t.replace(t.find("{}"), 2, std::to_string(kApprovalWaitSeconds));
      return t;
    }();
    return text;
  }
  bool reads_data() const override { return true; }
  // Speaks for the tool, not for a given call: without an approved writer in the context, a call
  // goes to the runner or is refused.
  bool may_write() const override { return true; }

  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    auto statement = args::string_member(arguments, "statement");
    if (!statement) {
      return ToolOutput::error(
          "Missing or non-string 'statement' field. Expected: { statement: string, limit?: integer }");
    }
    if (args::blank(*statement)) return ToolOutput::error("'statement' is empty.");
    // 0 means 1 as everywhere else: a LIMIT 0 would give the model's check no row.
    const std::uint32_t limit = args::clamped_integer(arguments, "limit", 1, 1000, 100);
    const auto verdict = dialects::classifier_for(context.database_type)->classify(*statement);
    // An approved call runs what the user approved as its write, a read the
    // server resolved to a writing call included: that is how it was asked.
    const bool write = verdict.kind != dialects::VerdictKind::Blocked && context.approved_writer;
    // A write without an approved writer stops here with the classifier's reason, and the model is
    // told to offer it as text. With a writer it passes.
    if (verdict.kind == dialects::VerdictKind::ProposeAsText && !write) {
      return ToolOutput::error("Statement requires user confirmation and cannot be auto-executed: " + verdict.reason +
                               "\nPropose the statement as text in your reply; the user will run it via the UI.");
    }
    // Approval does not lift this verdict: the write flag is false for a blocked statement even
    // when the context holds a writer, so it ends here before either road.
    if (verdict.kind == dialects::VerdictKind::Blocked) {
      return ToolOutput::error("Statement rejected by safety classifier: " + verdict.reason);
    }
    Json out = Json::object();
    try {
      // Covers both roads before the writer or runner is touched. Thrown, not returned, so that it
      // gets the same "Execution failed [QUERY_002]" text as a call cancelled midway. A context
      // without a token skips the check.
      if (context.dropped && context.dropped->is_cancelled()) throw AppError::from_code(lib::ErrorCode::QUERY_002);
      if (write) {
        // The statement must go on exactly as it came: the writer compares it with the approved
        // text, and even one added trailing space is refused with VALID_001. The limit bounds the
        // rows handed back, not those written: a run over 3 rows with limit 2 reports
        // rows_affected 3 and returns 2 rows.
        auto result = context.approved_writer->execute_until_dropped(context.connection_id, *statement, limit,
                                                                      context.dropped);
        out["rows_affected"] = result.rows_affected;
        out["columns"] = result.rows.columns;
        out["rows"] = rows_json(result.rows);
      } else {
        auto rows = runner_of(context).run_until_dropped(context.connection_id, *statement, limit, context.dropped);
        out["columns"] = rows.columns;
        out["rows"] = rows_json(rows);
        out["row_count"] = rows.row_count;
        // Set when the limit may have cut the result: with limit 5, five rows give 5 and four rows
        // give null. A number therefore means there may be more rows, not that there are.
        out["effective_limit"] = rows.effective_limit ? Json(*rows.effective_limit) : Json(nullptr);
      }
    } catch (const AppError& e) {
      // Keeps the code in brackets so that the model can tell a time-out from a refusal or a
      // cancelled call. Fields already put into the answer are dropped with it.
      return ToolOutput::error("Execution failed [" + e.code() + "]: " + e.message());
    } catch (const std::exception& e) {
      return ToolOutput::error(std::string("Execution failed [SYS_001]: ") + e.what());
    }
    // Runs last, on the complete answer, because wide cells can make even a few rows large. The
    // row limit bounds the number of rows, not their size.
    auto [capped, report] = validators::enforce_byte_cap(std::move(out));
    // Added after the cut, so the report itself cannot be cut away. The object check is there
    // because the key can only be set on an object.
    if (report.truncated && capped.is_object()) capped["size_truncation"] = validators::truncation_report(report);
    return ToolOutput::json(std::move(capped));
  }
};

}  // namespace

// The tool classes are local to this file, so these functions are how the rest of the program gets
// them. The tools have no fields; whatever a call needs comes in through its arguments and
// context, so one instance can serve many calls.
std::shared_ptr<const AssistantTool> make_get_current_database() { return std::make_shared<GetCurrentDatabase>(); }
std::shared_ptr<const AssistantTool> make_list_databases() { return std::make_shared<ListDatabases>(); }
std::shared_ptr<const AssistantTool> make_list_tables() { return std::make_shared<ListTables>(); }
std::shared_ptr<const AssistantTool> make_get_table_schema() { return std::make_shared<GetTableSchema>(); }
std::shared_ptr<const AssistantTool> make_search_columns() { return std::make_shared<SearchColumns>(); }
std::shared_ptr<const AssistantTool> make_get_sample_values() { return std::make_shared<GetSampleValues>(); }
std::shared_ptr<const AssistantTool> make_explain_statement() { return std::make_shared<ExplainStatement>(); }
std::shared_ptr<const AssistantTool> make_execute_statement() { return std::make_shared<ExecuteStatement>(); }

}  // namespace quorvelin::services::assistant::tools
