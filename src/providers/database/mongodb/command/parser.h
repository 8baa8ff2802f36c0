// The shell command parser: one text (show dbs, db.users.find({...}).limit(10), ...)
// into one ShellCommand of twenty kinds, with its documents as BSON.
//
// Entry: mongo_command::parse. Every failure is a ShellError carrying the user-facing
// message ("Invalid MongoDB query: ...", "unsupported method: db.users.frob()", ...);
// the provider reports it as its query error with the same message. The parse
// touches no connection and no shared state.
//
// Thread safety: pure functions, callable from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "providers/database/mongodb/command/bson_value.h"
#include "providers/database/mongodb/command/error.h"
#include "providers/database/mongodb/command/grammar.h"
#include "providers/database/mongodb/command/shell_value.h"

namespace quorvelin::providers::mongodb {

/// One link name(args) of a call chain.
struct MethodCall {
  std::string name;
  std::vector<ShellValue> args;
  /// insertMany's array node when its documents were left in the tree (args then
  /// holds an empty array): they are read and converted one at a time.
  ShellNode deferred_documents;
};

struct ShellCommand {
  using Count = std::uint64_t;

  struct Find {
    std::string collection;
    BsonDocument filter;
    std::optional<BsonDocument> projection;
    std::optional<BsonDocument> sort;
    std::optional<Count> skip;
    std::optional<Count> limit;
    std::optional<Count> max_time_ms;
  };
  struct FindOne {
    std::string collection;
    BsonDocument filter;
  };
  struct CountDocuments {
    std::string collection;
    BsonDocument filter;
  };
  struct EstimatedDocumentCount {
    std::string collection;
  };
  struct Distinct {
    std::string collection;
    std::string key;
  };
  struct Aggregate {
    std::string collection;
    std::vector<BsonDocument> pipeline;
    BsonDocument options;  // empty when not given
  };
  struct Insert {
    std::string collection;
    std::vector<BsonDocument> documents;
  };
  struct Update {
    std::string collection;
    BsonDocument filter;
    BsonDocument update;
    bool multi = false;
    bool upsert = false;
  };
  struct Replace {
    std::string collection;
    BsonDocument filter;
    BsonDocument replacement;
    bool upsert = false;
  };
  struct Delete {
    std::string collection;
    BsonDocument filter;
    bool many = false;
  };
  struct FindAndModify {
    std::string collection;
    BsonDocument query;
    std::optional<BsonDocument> update;
    bool remove = false;
    bool return_new = false;
    bool upsert = false;
    std::optional<BsonDocument> fields;
    std::optional<BsonDocument> sort;
  };
  struct Drop {
    std::string collection;
  };
  struct CreateCollection {
    std::string name;
  };
  struct DropDatabase {};
  struct CreateIndex {
    std::string collection;
    BsonDocument keys;
    BsonDocument options;  // empty when not given
  };
  struct GetIndexes {
    std::string collection;
  };
  struct DropIndex {
    std::string collection;
    /// An index name, or a key specification.
    std::variant<std::string, BsonDocument> index;
  };
  struct RunCommand {
    BsonDocument command;
  };
  struct ListDatabases {};
  struct ListCollections {};

  // The kinds, in this order; callers switch on v.index() or std::visit.
  using Variant =
      std::variant<Find, FindOne, CountDocuments, EstimatedDocumentCount, Distinct, Aggregate,
                   Insert, Update, Replace, Delete, FindAndModify, Drop, CreateCollection,
                   DropDatabase, CreateIndex, GetIndexes, DropIndex, RunCommand, ListDatabases,
                   ListCollections>;
  Variant v;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};

namespace mongo_command {

/// Trims Unicode white space from both ends, matches the grammar and walks the tree.
ShellCommand parse(std::string_view text);

ShellCommand parse_db_method(const std::optional<std::string>& collection,
                             const std::vector<MethodCall>& links);
ShellCommand parse_collection_method(const std::string& collection, const MethodCall& method,
                                     std::span<const MethodCall> chain);

/// With `defer_documents`, an insertMany of one array keeps its items in the tree.
MethodCall parse_method_call(ShellNode method_call, bool defer_documents = false);
std::vector<ShellValue> parse_args(ShellNode args);
/// The value of a `value` node; a folded one is matched again first.
ShellValue parse_value(ShellNode value);
/// Resolves the escapes of a `string` node's inner text.
std::string decode_string(ShellNode string);
/// The escape rules on their own: \b \f \n \r \t, \u with up to four characters
/// (a lone surrogate or bad digits stay as written), any other character itself.
std::string decode_escapes(std::string_view inner);
/// A number text: a signed 64-bit integer when it reads as one, else a finite double.
ShellNumber read_number(std::string_view text);

/// Extended JSON of the value, read by libbson's Extended JSON reader.
BsonValue to_bson(const ShellValue& value);
/// to_bson, refusing anything but a document ("Expected a document, got Int32").
BsonDocument to_document(const ShellValue& value);

struct FilterAndProjection {
  BsonDocument filter;
  std::optional<BsonDocument> projection;
};
FilterAndProjection filter_and_projection(const std::vector<ShellValue>& args,
                                          std::string_view method);
BsonDocument optional_filter(const std::vector<ShellValue>& args, std::string_view method);
BsonDocument single_document(const std::vector<ShellValue>& args, std::string_view method);
std::optional<ShellCommand::Count> modifier_count(const MethodCall& link);
const ShellValue* object_field(const ShellValue* value, std::string_view key);
std::optional<BsonDocument> option_document(const ShellValue* options, std::string_view key);
std::vector<BsonDocument> documents_of(const std::vector<ShellValue>& values);

}  // namespace mongo_command
}  // namespace quorvelin::providers::mongodb
