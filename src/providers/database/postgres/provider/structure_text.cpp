/*
 * Rebuilds the CREATE text of a relation from its structure, with no database access.
 * build_table_ddl takes one of two paths: a view or materialized view wraps its stored definition,
 * while any other kind is assembled as a table. The table path collects the columns and
 * constraints into one body, closes the parenthesis, then appends the statements that can only
 * follow the table: remaining indexes and comments. is_inlineable_unique decides which unique
 * indexes go into the body, and a flag per index keeps the later pass from writing those again.
 */
#include "providers/database/postgres/provider/structure_text.h"

#include <fmt/format.h>

#include <cctype>

#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::providers::postgres::postgres_helpers {

namespace {

std::string q(std::string_view name) { return sql_quoting::quote_identifier(SqlFlavor::Postgresql, name); }
std::string escaped(std::string_view text) { return sql_quoting::escape_literal(text); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  // The separator depends on out being empty, so it goes before every name but the first: a and b
  // give two quoted names with one comma between them.
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + q(n);
  return out;
}

// Letters, digits and "_"; any byte of a multi-byte UTF-8 letter counts.
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  // The loop variable is unsigned because std::isalnum has undefined behaviour for negative
  // values, which a signed char gives for bytes from 0x80 up.
  for (unsigned char c : name) {
    if (c >= 0x80) continue;
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_inlineable_unique(const domain::StructureIndex& index) {
  if (index.index_type != "btree" || index.condition || !index.plainly_inlineable || index.columns.empty()) {
    return false;
  }
  // An entry that is an expression, such as lower(email), fails on its parenthesis. A UNIQUE table
  // constraint accepts only column names, so such an index has to stay a separate CREATE INDEX.
  for (const auto& c : index.columns) {
    if (!plain_name(c)) return false;
  }
  return true;
}

std::optional<std::string> build_table_ddl(std::string_view schema, std::string_view name, std::string_view kind,
                                           const std::optional<std::string>& view_definition,
                                           const std::optional<PrimaryKeyConstraint>& primary_key,
                                           const domain::RelationalStructure& structure) {
  const std::string target = fmt::format("{}.{}", q(schema), q(name));
  if (kind == "v" || kind == "m") {
    if (!view_definition) return std::nullopt;
    // body is a view into the caller's string, so trimming and dropping the semicolons copies
    // nothing. The format below adds exactly one semicolon back.
    std::string_view body = trim(*view_definition);
    while (!body.empty() && body.back() == ';') body.remove_suffix(1);
    if (body.empty()) return std::nullopt;
    return fmt::format("{} {} AS\n{};\n", kind == "v" ? "CREATE VIEW" : "CREATE MATERIALIZED VIEW", target, body);
  }
  std::string out = fmt::format("CREATE TABLE {} (\n", target);
  std::string body;
  for (const auto& c : structure.columns) {
    if (!body.empty()) body += ",\n";
    body += fmt::format("    {} {}", q(c.name), c.data_type);
    if (c.collation) body += " COLLATE " + q(*c.collation);
    if (!c.nullable) body += " NOT NULL";
    // At most one of the generated, identity and default clauses is written, as PostgreSQL rejects
    // a column that combines them. A generated column without an expression gets none of the
    // three, even if it carries a default value.
    if (c.is_generated && c.generation_expression) {
      body += fmt::format(" GENERATED ALWAYS AS ({}) {}", *c.generation_expression,
                          c.generated_kind == "VIRTUAL" ? "VIRTUAL" : "STORED");
    } else if (!c.is_generated && c.is_identity) {
      body += fmt::format(" GENERATED {} AS IDENTITY", c.identity_generation.value_or("BY DEFAULT"));
      if (c.identity_options) body += " " + *c.identity_options;
    } else if (!c.is_generated && !c.is_identity && c.default_value) {
      body += " DEFAULT " + *c.default_value;
    }
  }
  if (primary_key) {
    body += fmt::format(",\n    CONSTRAINT {} {}", q(primary_key->name), primary_key->definition);
  } else {
    // Without a named constraint the key comes from the columns of the indexes flagged primary, in
    // index order, and is written unnamed so that the server picks the name.
    std::vector<std::string> key;
    for (const auto& i : structure.indexes) {
      if (i.is_primary) key.insert(key.end(), i.columns.begin(), i.columns.end());
    }
    if (!key.empty()) body += fmt::format(",\n    PRIMARY KEY ({})", quoted_list(key));
  }
  // Holds one flag per index, by position in structure.indexes. Both loops must walk that same
  // vector, or an index would be written twice or lost.
  std::vector<bool> inlined(structure.indexes.size(), false);
  for (std::size_t n = 0; n < structure.indexes.size(); ++n) {
    const auto& i = structure.indexes[n];
    if (i.is_unique && !i.is_primary && is_inlineable_unique(i)) {
      inlined[n] = true;
      body += fmt::format(",\n    CONSTRAINT {} UNIQUE ({})", q(i.name), quoted_list(i.columns));
    }
  }
  for (const auto& k : structure.foreign_keys) {
    // A ready definition is used verbatim and wins over the separate fields, which serve only when
    // it is absent.
    if (k.definition) {
      body += fmt::format(",\n    CONSTRAINT {} {}", q(k.name), *k.definition);
      continue;
    }
    const std::string referenced =
        k.referenced_schema ? fmt::format("{}.{}", q(*k.referenced_schema), q(k.referenced_table)) : q(k.referenced_table);
    body += fmt::format(",\n    CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({})", q(k.name), quoted_list(k.columns),
                        referenced, quoted_list(k.referenced_columns));
    // NO ACTION is PostgreSQL's default, so leaving it out keeps the text short without changing
    // the meaning.
    if (k.on_delete != "NO ACTION") body += " ON DELETE " + k.on_delete;
    if (k.on_update != "NO ACTION") body += " ON UPDATE " + k.on_update;
  }
  for (const auto& c : structure.check_constraints) body += fmt::format(",\n    CONSTRAINT {} {}", q(c.name), c.expression);
  out += body + "\n);\n";
  for (std::size_t n = 0; n < structure.indexes.size(); ++n) {
    const auto& i = structure.indexes[n];
    // Primary indexes are skipped because the PRIMARY KEY constraint creates its own index.
    if (i.is_primary || inlined[n]) continue;
    if (i.definition) {
      out += fmt::format("\n{};\n", *i.definition);
    } else {
      // btree is the default access method, so USING appears only for others: a gin index on tags
      // gets USING with the quoted gin before its column list.
      out += fmt::format("\nCREATE {}INDEX {} ON {}{}({});\n", i.is_unique ? "UNIQUE " : "", q(i.name), target,
                         i.index_type == "btree" ? std::string() : fmt::format(" USING {}", q(i.index_type)),
                         quoted_list(i.columns));
    }
  }
  for (const auto& c : structure.columns) {
    // The surrounding quotes are part of the format, so the comment text must pass through
    // escaped() or a quote inside it would end the literal early.
    if (c.comment) out += fmt::format("\nCOMMENT ON COLUMN {}.{} IS '{}';\n", target, q(c.name), escaped(*c.comment));
  }
  if (structure.table_properties && structure.table_properties->comment) {
    out += fmt::format("\nCOMMENT ON TABLE {} IS '{}';\n", target, escaped(*structure.table_properties->comment));
  }
  return out;
}

}  // namespace quorvelin::providers::postgres::postgres_helpers
