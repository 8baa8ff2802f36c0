/*
 * Turns a parsed shell command into the BSON document sent to the server. to_command_document
 * visits the command variant and fills a Builder branch by branch, with append_doc_array for lists
 * of statements and insert_by_key for merging aggregate options. The server takes the first key of
 * a command as its name, so each branch that builds a document appends that key before the rest.
 * command_with_batch_size starts from the same result and adds a batch size for cursor reads.
 */
#include "providers/database/mongodb/provider/command_document.h"

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "providers/database/mongodb/command/utilities.h"
#include "providers/database/mongodb/provider/bson_fields.h"

namespace quorvelin::providers::mongodb {

using bson_fields::append_doc;
using bson_fields::append_doc_array;
using bson_fields::append_key;
using bson_fields::finish;

namespace mongo_command {

namespace {
// Owns doc for the length of one conversion and frees it in the destructor, also when an append
// throws. The appenders return the builder itself, so calls chain, and keys land in the order of
// the calls.
struct Builder {
  bson_t doc = BSON_INITIALIZER;
  ~Builder() { bson_destroy(&doc); }
  Builder& str(const char* k, const std::string& v) {
    // The value's length is passed, so text with an embedded NUL byte is kept whole; -1 lets the
    // driver measure the key.
    bson_append_utf8(&doc, k, -1, v.data(), static_cast<int>(v.size()));
    return *this;
  }
  Builder& d(const char* k, const BsonDocument& v) {
    append_doc(&doc, k, v);
    return *this;
  }
  Builder& i32(const char* k, std::int32_t v) {
    BSON_APPEND_INT32(&doc, k, v);
    return *this;
  }
  Builder& i64(const char* k, std::uint64_t v) {
    BSON_APPEND_INT64(&doc, k, static_cast<std::int64_t>(v));
    return *this;
  }
  Builder& b(const char* k, bool v) {
    BSON_APPEND_BOOL(&doc, k, v);
    return *this;
  }
  BsonDocument done() { return BsonDocument::from_bson(&doc); }
};

// Hands fill an empty document to append to and turns it into a BsonDocument through finish, for
// the nested statements and index specs.
template <class F>
BsonDocument one_doc(F&& fill) {
  bson_t s = BSON_INITIALIZER;
  fill(&s);
  return finish(&s);
}

// One statement of an update command; a replacement has no "multi".
BsonDocument update_statement(const BsonDocument& filter, const BsonDocument& update, std::optional<bool> multi,
                              bool upsert) {
  return one_doc([&](bson_t* s) {
    append_doc(s, "q", filter);
    append_doc(s, "u", update);
    // Unset and false differ: nullopt leaves the key out, while false is written as "multi":
    // false.
    if (multi) BSON_APPEND_BOOL(s, "multi", *multi);
    BSON_APPEND_BOOL(s, "upsert", upsert);
  });
}

// Ordered-document insert: an existing key keeps its place with the new value,
// a new key is appended.
BsonDocument insert_by_key(const BsonDocument& base, const BsonDocument& options) {
  if (options.empty()) return base;
  bson_t out = BSON_INITIALIZER;
  bson_t bv = base.view();
  bson_t ov = options.view();
  std::set<std::string> base_keys;
  bson_iter_t it;
  if (bson_iter_init(&it, &bv)) {
    // Base keys go first and keep their order, so the command name stays in front. Base
    // {aggregate, pipeline, cursor: {}} with options {allowDiskUse: true, cursor: {batchSize: 5}}
    // gives {aggregate, pipeline, cursor: {batchSize: 5}, allowDiskUse: true}.
    while (bson_iter_next(&it)) {
      const char* key = bson_iter_key(&it);
      base_keys.emplace(key);
      bson_iter_t last;
      bool replaced = false;
      bson_iter_t oi;
      if (bson_iter_init(&oi, &ov)) {
        // The scan runs on after a match, so the last of several equal option keys wins. The saved
        // iterator points into the options' bytes, which must outlive the append.
        while (bson_iter_next(&oi))
          if (std::strcmp(bson_iter_key(&oi), key) == 0) {
            last = oi;
            replaced = true;
          }
      }
      append_key(&out, key, replaced ? last : it);
    }
  }
  std::set<std::string> appended;
  if (bson_iter_init(&it, &ov)) {
    // A repeated new key keeps its first place and its last value.
    std::vector<std::string> order;
    while (bson_iter_next(&it)) {
      const std::string key = bson_iter_key(&it);
      // Keys of the base were already written with their new value, and a second copy would put a
      // duplicate key in the command.
      if (base_keys.count(key) || appended.count(key)) continue;
      appended.insert(key);
      order.push_back(key);
    }
    for (const auto& key : order) {
      bson_iter_t oi, last;
      bson_iter_init(&oi, &ov);
      // The key came from these same options, so at least one match sets last. Options {a: 1, b:
      // 2, a: 3} append a: 3, then b: 2.
      while (bson_iter_next(&oi))
        if (key == bson_iter_key(&oi)) last = oi;
      append_key(&out, key.c_str(), last);
    }
  }
  return finish(&out);
}
}  // namespace

BsonDocument to_command_document(const ShellCommand& command) {
  using C = ShellCommand;
  Builder b;
  return std::visit(
      [&](const auto& c) -> BsonDocument {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Find>) {
          b.str("find", c.collection).d("filter", c.filter);
          // These tests ask whether a value was given, not whether it is nonzero, so an explicit
          // limit of 0 is still sent.
          if (c.projection) b.d("projection", *c.projection);
          if (c.sort) b.d("sort", *c.sort);
          if (c.skip) b.i64("skip", *c.skip);
          if (c.limit) b.i64("limit", *c.limit);
          if (c.max_time_ms) b.i64("maxTimeMS", *c.max_time_ms);
          return b.done();
        } else if constexpr (std::is_same_v<T, C::FindOne>) {
          // With singleBatch the server closes the cursor after the first batch, so no getMore or
          // killCursors has to follow.
          return b.str("find", c.collection).d("filter", c.filter).i32("limit", 1).b("singleBatch", true).done();
        } else if constexpr (std::is_same_v<T, C::CountDocuments>) {
          return b.str("count", c.collection).d("query", c.filter).done();
        } else if constexpr (std::is_same_v<T, C::EstimatedDocumentCount>) {
          return b.str("count", c.collection).done();
        } else if constexpr (std::is_same_v<T, C::Distinct>) {
          return b.str("distinct", c.collection).str("key", c.key).done();
        } else if constexpr (std::is_same_v<T, C::Aggregate>) {
          b.str("aggregate", c.collection);
          append_doc_array(&b.doc, "pipeline", c.pipeline);
          // The server wants a cursor document on an aggregate, even an empty one. A "cursor" in
          // the options replaces it in the merge below.
          b.d("cursor", BsonDocument());
          return insert_by_key(b.done(), c.options);
        } else if constexpr (std::is_same_v<T, C::Insert>) {
          b.str("insert", c.collection);
          append_doc_array(&b.doc, "documents", c.documents);
          return b.done();
        } else if constexpr (std::is_same_v<T, C::Update>) {
          b.str("update", c.collection);
          append_doc_array(&b.doc, "updates", {update_statement(c.filter, c.update, c.multi, c.upsert)});
          return b.done();
        } else if constexpr (std::is_same_v<T, C::Replace>) {
          b.str("update", c.collection);
          append_doc_array(&b.doc, "updates", {update_statement(c.filter, c.replacement, std::nullopt, c.upsert)});
          return b.done();
        } else if constexpr (std::is_same_v<T, C::Delete>) {
          b.str("delete", c.collection);
          append_doc_array(&b.doc, "deletes", {one_doc([&](bson_t* s) {
                             append_doc(s, "q", c.filter);
                             // In a delete statement, limit 0 removes every match and limit 1 only
                             // the first.
                             BSON_APPEND_INT32(s, "limit", c.many ? 0 : 1);
                           })});
          return b.done();
        } else if constexpr (std::is_same_v<T, C::FindAndModify>) {
          b.str("findAndModify", c.collection).d("query", c.query);
          // The boolean fields are written only when true, since the server takes a missing one as
          // false.
          if (c.remove) b.b("remove", true);
          if (c.update) b.d("update", *c.update);
          if (c.return_new) b.b("new", true);
          if (c.upsert) b.b("upsert", true);
          if (c.fields) b.d("fields", *c.fields);
          if (c.sort) b.d("sort", *c.sort);
          return b.done();
        } else if constexpr (std::is_same_v<T, C::Drop>) {
          return b.str("drop", c.collection).done();
        } else if constexpr (std::is_same_v<T, C::CreateCollection>) {
          return b.str("create", c.name).done();
        } else if constexpr (std::is_same_v<T, C::DropDatabase>) {
          return b.i32("dropDatabase", 1).done();
        } else if constexpr (std::is_same_v<T, C::CreateIndex>) {
          b.str("createIndexes", c.collection);
          BsonDocument spec = one_doc([&](bson_t* s) {
            append_doc(s, "key", c.keys);
            bson_t ov = c.options.view();
            bson_iter_t it;
            std::optional<std::string> name;
            // A "name" that is not a string counts as absent here, so the index gets the generated
            // name instead.
            if (bson_iter_init_find(&it, &ov, "name") && BSON_ITER_HOLDS_UTF8(&it)) name = bson_iter_utf8(&it, nullptr);
            if (!name) {
              std::string joined;
              // The parts are joined with underscores: "a" and "1" become "a_1".
              for (const auto& part : default_index_name(c.keys)) {
                if (!joined.empty()) joined += "_";
                joined += part;
              }
              name = joined;
            }
            bson_append_utf8(s, "name", -1, name->data(), static_cast<int>(name->size()));
            if (bson_iter_init(&it, &ov)) {
              // The name is already written above, so every "name" among the options is skipped;
              // the other options follow in their own order.
              while (bson_iter_next(&it))
                if (std::strcmp(bson_iter_key(&it), "name") != 0) append_key(s, bson_iter_key(&it), it);
            }
          });
          append_doc_array(&b.doc, "indexes", {spec});
          return b.done();
        } else if constexpr (std::is_same_v<T, C::GetIndexes>) {
          return b.str("listIndexes", c.collection).done();
        } else if constexpr (std::is_same_v<T, C::DropIndex>) {
          b.str("dropIndexes", c.collection);
          // An index is dropped either by its name, sent as a string, or by its key document.
          if (auto* name = std::get_if<std::string>(&c.index)) b.str("index", *name);
          else b.d("index", std::get<BsonDocument>(c.index));
          return b.done();
        } else if constexpr (std::is_same_v<T, C::RunCommand>) {
          // The caller's document goes out unchanged and the builder stays empty, so the first key
          // must already be the command name.
          return c.command;
        } else if constexpr (std::is_same_v<T, C::ListDatabases>) {
          return b.i32("listDatabases", 1).b("nameOnly", true).done();
        } else {
          // A new alternative in the variant without a branch of its own ends up here and stops
          // the build, instead of being sent as listCollections.
          static_assert(std::is_same_v<T, C::ListCollections>);
          return b.i32("listCollections", 1).b("nameOnly", true).done();
        }
      },
      command.v);
}

}  // namespace mongo_command

namespace mongo_helpers {

BsonDocument command_with_batch_size(const ShellCommand& command, bool add, std::uint64_t batch_size) {
  BsonDocument doc = mongo_command::to_command_document(command);
  // Only a Find takes "batchSize" at the top level; an aggregate carries it inside its cursor
  // document. The Find branch writes no such key, so the append cannot duplicate one. A find on
  // "users" with size 500 ends in "batchSize": 500.
  if (!add || !command.as<ShellCommand::Find>()) return doc;
  Bson b(doc);
  BSON_APPEND_INT64(b.get(), "batchSize", static_cast<std::int64_t>(batch_size));
  return b.copy();
}

}  // namespace mongo_helpers

}  // namespace quorvelin::providers::mongodb
