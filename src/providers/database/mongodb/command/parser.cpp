/*
 * Turns one line of shell text into a ShellCommand. parse() builds a syntax tree and reads the
 * method links from it; parse_db_method() then picks a database operation or passes on to
 * parse_collection_method(), which checks the arguments and builds the command. Argument documents
 * become BSON in to_document(), which tries a direct writer first and then the Extended JSON route
 * of to_bson(). The items of an insertMany array stay in the tree until the command is built, so
 * the tree must outlive the links. Rejected input is thrown as ShellError.
 */
#include "providers/database/mongodb/command/parser.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "providers/database/mongodb/command/detail/direct_bson.h"
#include "providers/database/mongodb/command/detail/ejson_guard.h"
#include "providers/database/mongodb/command/detail/number.h"
#include "providers/database/mongodb/command/detail/utf8.h"
#include "providers/database/mongodb/command/literals.h"

namespace quorvelin::providers::mongodb::mongo_command {

namespace {

// Being noreturn, it lets callers use a pointer or node right after the check that would have
// failed.
[[noreturn]] void fail(const std::string& message) { throw ShellError(message); }

using Command = ShellCommand;

// Text of the option value when it is an Object entry holding a Bool true.
bool option_true(const ShellValue* options, std::string_view key) {
  // Only a literal `true` counts. Missing options, a missing key and values such as `{upsert: 1}`
  // all read as false, without an error.
  const ShellValue* v = object_field(options, key);
  const auto* b = v ? v->as<ShellBool>() : nullptr;
  return b && b->value;
}

// Null for an argument that was not given, which is how optional trailing options reach the
// helpers. The pointer refers into `args`.
const ShellValue* arg(const std::vector<ShellValue>& args, std::size_t i) {
  return i < args.size() ? &args[i] : nullptr;
}

Command find_command(const std::string& collection, const std::vector<ShellValue>& args,
                     std::span<const MethodCall> chain) {
  FilterAndProjection fp = filter_and_projection(args, "find");
  // A count() anywhere in the chain decides the command, so this pass runs before any modifier is
  // read. find({a: 1}).limit(5).count() becomes a CountDocuments with only the filter; projection
  // and modifiers are dropped.
  for (const MethodCall& link : chain)
    if (link.name == "count") return {Command::CountDocuments{collection, std::move(fp.filter)}};
  Command::Find find{collection, std::move(fp.filter), std::move(fp.projection), {}, {}, {}, {}};
  // Links apply in source order and later ones win: limit(5).limit(9) gives 9. A call without
  // arguments clears the earlier setting. Links with other names are passed over.
  for (const MethodCall& link : chain) {
    if (link.name == "limit") {
      find.limit = modifier_count(link);
    } else if (link.name == "skip") {
      find.skip = modifier_count(link);
    } else if (link.name == "maxTimeMS") {
      find.max_time_ms = modifier_count(link);
    } else if (link.name == "sort") {
      if (link.args.empty())
        find.sort.reset();
      else
        find.sort = to_document(link.args[0]);
    }
  }
  // System collections can be huge and are browsed, not read whole.
  if (!find.limit && collection.rfind("system.", 0) == 0) find.limit = 1000;
  return {std::move(find)};
}

// Shared by the three findOneAnd... methods. `update` is empty and `remove` true for a delete.
// When `options` is null or not an object, the command keeps its defaults.
Command find_and_modify(const std::string& collection, BsonDocument query,
                        std::optional<BsonDocument> update, bool remove,
                        const ShellValue* options) {
  Command::FindAndModify fam;
  fam.collection = collection;
  fam.query = std::move(query);
  fam.update = std::move(update);
  fam.remove = remove;
  if (options && options->is<ShellObject>()) {
    // returnNewDocument: true takes precedence. Otherwise only the exact string "after" in
    // returnDocument asks for the new document, and anything else means the old one.
    if (option_true(options, "returnNewDocument")) {
      fam.return_new = true;
    } else {
      const ShellValue* rd = object_field(options, "returnDocument");
      const auto* s = rd ? rd->as<ShellString>() : nullptr;
      fam.return_new = s && s->text == "after";
    }
    fam.upsert = option_true(options, "upsert");
    fam.fields = option_document(options, "projection");
    fam.sort = option_document(options, "sort");
  }
  return {std::move(fam)};
}

}  // namespace

// Throws with the source text in the message when the number cannot be represented, as with 1e999.
ShellNumber read_number(std::string_view text) {
  ShellNumber n;
  if (!detail::read_number_text(text, n)) fail("Invalid number: " + std::string(text));
  return n;
}

std::string decode_escapes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c != '\\') {
      // Copies the whole run up to the next backslash at once, so long strings without escapes
      // cost a single append.
      std::size_t next = in.find('\\', i);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(i, next - i));
      i = next;
      continue;
    }
    // A lone backslash at the end has nothing to escape and is kept. The check also keeps in[i +
    // 1] below within the text.
    if (i + 1 >= in.size()) {
      out.push_back('\\');
      break;
    }
    char e = in[i + 1];
    switch (e) {
      case 'b': out.push_back('\b'); i += 2; continue;
      case 'f': out.push_back('\f'); i += 2; continue;
      case 'n': out.push_back('\n'); i += 2; continue;
      case 'r': out.push_back('\r'); i += 2; continue;
      case 't': out.push_back('\t'); i += 2; continue;
      case 'u': {
        // Up to four characters, whatever they are.
        std::size_t start = i + 2, end = start;
        // Counts characters and not bytes, so a multi-byte character is never split. A length of 0
        // still advances by one byte, which keeps the loop moving.
        for (int k = 0; k < 4 && end < in.size(); ++k) {
          std::size_t len = detail::utf8_char_length(in, end);
          end += len == 0 ? 1 : len;
        }
        std::string_view digits = in.substr(start, end - start);
        std::string_view hex = digits;
        if (!hex.empty() && hex[0] == '+') hex.remove_prefix(1);
        std::uint32_t cp = 0;
        auto r = std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
        bool ok = !hex.empty() && r.ec == std::errc() && r.ptr == hex.data() + hex.size() &&
                  cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok)
          detail::utf8_append(out, cp);
        else
          out.append(in.substr(i, end - i));
        // Continues after the characters examined, whether they were decoded or copied.
        i = end;
        continue;
      }
      default: {
        // Covers escaped quotes, slashes and backslashes as well as unknown escapes: the next
        // character is emitted whole, even when it takes several bytes.
        std::size_t len = detail::utf8_char_length(in, i + 1);
        if (len == 0) len = 1;
        out.append(in.substr(i + 1, len));
        i += 1 + len;
        continue;
      }
    }
  }
  return out;
}

std::string decode_string(ShellNode string) {
  // The inner node exists even for an empty literal, with empty text, so a missing child means a
  // malformed tree.
  ShellNode inner = string.first_child();
  if (!inner) fail("Malformed string");
  return decode_escapes(inner.text());
}

// Recursive walk from a value node to a ShellValue that owns its strings, so the result does not
// depend on the tree afterwards.
ShellValue parse_value(ShellNode value) {
  // A folded node has to be expanded into a subtree of its own before it can be read. That subtree
  // lives only until this return, which is enough because the result copies its texts.
  if (is_folded(value)) {
    std::unique_ptr<ShellTree> subtree = expand_value(value);
    return parse_value(subtree->root());
  }
  ShellNode node = value.first_child();
  if (!node) fail("Empty value");
  switch (node.rule()) {
    case ShellRule::object: {
      ShellObject object;
      // Entries are kept in source order, duplicates included; this walk does not merge them.
      for (ShellNode pair : node.children()) {
        ShellNode key = pair.first_child();
        if (!key) fail("Malformed object key");
        ShellNode content = key.first_child();
        if (!content) fail("Malformed key");
        std::string name;
        // Quoted keys have their escapes decoded, while bare identifiers are taken as written.
        if (content.rule() == ShellRule::string)
          name = decode_string(content);
        else if (content.rule() == ShellRule::ident)
          name = std::string(content.text());
        else
          fail("Unexpected key rule: " + std::string(rule_name(content.rule())));
        ShellNode v = key.next_sibling();
        if (!v) fail("Malformed object value");
        object.entries.push_back({std::move(name), parse_value(v)});
      }
      return {std::move(object)};
    }
    case ShellRule::array: {
      ShellArray array;
      for (ShellNode item : node.children()) array.items.push_back(parse_value(item));
      return {std::move(array)};
    }
    case ShellRule::string:
      return {ShellString{decode_string(node)}};
    case ShellRule::call: {
      ShellNode name = node.first_child();
      if (!name) fail("Malformed constructor");
      // `new` is optional and leaves no trace: new ObjectId('ab') and ObjectId('ab') give the same
      // ShellCall.
      if (name.rule() == ShellRule::new_kw) {
        name = name.next_sibling();
        if (!name) fail("Malformed constructor");
      }
      ShellCall call{std::string(name.text()), {}};
      ShellNode args = name.next_sibling();
      // A call whose node has no args child is kept with an empty argument list; the constructor
      // rules judge that later.
      if (args && args.rule() == ShellRule::args) call.args = parse_args(args);
      return {std::move(call)};
    }
    case ShellRule::regex: {
      ShellNode body = node.first_child();
      if (!body) fail("Malformed regex");
      ShellNode flags = body.next_sibling();
      // The pattern is copied without decoding escapes, because backslashes belong to the regular
      // expression: /a\/b/ keeps its backslash. Missing flags become an empty string.
      return {ShellRegex{std::string(body.text()), flags ? std::string(flags.text()) : ""}};
    }
    case ShellRule::number:
      return {read_number(node.text())};
    case ShellRule::boolean:
      return {ShellBool{node.text() == "true"}};
    case ShellRule::null:
      return {ShellNull{}};
    case ShellRule::bare_ident:
      return {ShellIdent{std::string(node.text())}};
    default:
      fail("Unexpected value rule: " + std::string(rule_name(node.rule())));
  }
}

std::vector<ShellValue> parse_args(ShellNode args) {
  std::vector<ShellValue> out;
  for (ShellNode v : args.children()) out.push_back(parse_value(v));
  return out;
}

// With `defer_documents`, a sole array argument of insertMany is not turned into values here. The
// call then carries the array's node, which is usable only while the tree exists.
MethodCall parse_method_call(ShellNode method_call, bool defer_documents) {
  ShellNode name = method_call.first_child();
  if (!name) fail("Malformed method call");
  MethodCall call{std::string(name.text()), {}, {}};
  ShellNode args = name.next_sibling();
  if (!args) return call;
  ShellNode only = args.first_child();
  // Set only when there is exactly one argument. With two or more, the normal path runs and the
  // argument count is rejected later.
  ShellNode array = only && !only.next_sibling() ? only.first_child() : ShellNode();
  if (defer_documents && call.name == "insertMany" && array && array.rule() == ShellRule::array) {
    // Only an item the grammar did not fold can hold an unreadable number; reading
    // it now reports that number where the whole walk would have.
    for (ShellNode item : array.children())
      if (!is_folded(item)) parse_value(item);
    // An empty array stands in for the argument, so the check in parse_collection_method() for one
    // array argument still passes.
    call.args.push_back({ShellArray{}});
    call.deferred_documents = array;
    return call;
  }
  call.args = parse_args(args);
  return call;
}

// The slow but general route: value to Extended JSON, to text, to libbson's reader. It also
// handles values that are not documents, such as an aggregation pipeline.
BsonValue to_bson(const ShellValue& value) {
  mongo_literals::Json json = mongo_literals::shell_value_to_json(value);
  detail::check_ejson_ranges(json);
  // The value goes into a holder document, so the reader's answer for any value
  // kind is one element whose type the callers inspect.
  std::string text = "{\"v\":";
  try {
    // dump() throws when a string is not valid UTF-8. The catch turns that into a ShellError, so
    // callers meet one exception type.
    text += json.dump();
  } catch (const nlohmann::json::exception& e) {
    fail(std::string("Invalid BSON/EJSON document: ") + e.what());
  }
  text += '}';
  bson_t b;
  bson_error_t error;
  // On failure libbson has already released `b`, so only the success path below destroys it.
  if (!bson_init_from_json(&b, text.data(), static_cast<ssize_t>(text.size()), &error))
    fail(std::string("Invalid BSON/EJSON document: ") + error.message);
  BsonDocument holder = BsonDocument::from_bson(&b);
  bson_destroy(&b);
  return BsonValue(std::move(holder));
}

BsonDocument to_document(const ShellValue& value) {
  if (const auto* object = value.as<ShellObject>()) {
    bson_t b = BSON_INITIALIZER;
    // False means the direct writer did not take the object. Whatever it wrote is discarded and
    // the whole value goes through to_bson(), which also produces the error message if there is
    // one.
    const bool direct = detail::append_object_directly(*object, &b);
    std::optional<BsonDocument> doc;
    if (direct) doc = BsonDocument::from_bson(&b);
    // Needed on both outcomes, since `b` may hold partial output after a refusal.
    bson_destroy(&b);
    if (doc) return std::move(*doc);
  }
  // Values that are not objects come straight here. An array or a number converts but is no
  // document, so it ends in the type error below.
  BsonValue v = to_bson(value);
  std::optional<BsonDocument> doc = v.as_document();
  if (!doc) fail("Expected a document, got " + std::string(bson_type_name(v.type())));
  return std::move(*doc);
}

// A missing filter leaves the default document and a missing projection leaves it unset. The
// filter is converted first, so its error is the one reported when both are bad.
FilterAndProjection filter_and_projection(const std::vector<ShellValue>& args,
                                          std::string_view method) {
  if (args.size() > 2)
    fail(std::string(method) + "() accepts at most 2 arguments (filter, projection)");
  FilterAndProjection out;
  if (args.size() >= 1) out.filter = to_document(args[0]);
  if (args.size() == 2) out.projection = to_document(args[1]);
  return out;
}

BsonDocument optional_filter(const std::vector<ShellValue>& args, std::string_view method) {
  if (args.size() > 1) fail(std::string(method) + "() accepts at most 1 argument");
  // No argument means an empty filter, which matches every document: deleteMany() selects the same
  // documents as deleteMany({}).
  return args.empty() ? BsonDocument() : to_document(args[0]);
}

BsonDocument single_document(const std::vector<ShellValue>& args, std::string_view method) {
  if (args.size() != 1) fail(std::string(method) + "() expects a single document");
  return to_document(args[0]);
}

// No argument gives an empty optional, which clears an earlier setting of the same modifier, while
// 0 is a real value. The kind is tested, so limit(5.0) is refused like limit(-5).
std::optional<ShellCommand::Count> modifier_count(const MethodCall& link) {
  if (link.args.empty()) return std::nullopt;
  const auto* n = link.args[0].as<ShellNumber>();
  if (!n) fail(link.name + "() argument must be a number");
  if (n->kind != ShellNumber::Kind::NonNegative)
    fail(link.name + "() argument must be a non-negative integer");
  return static_cast<ShellCommand::Count>(n->integer);
}

// Accepts null and non-object values and returns null for them, so callers can pass optional
// options unchecked. The result points into `value`; with duplicate keys the first entry is
// returned.
const ShellValue* object_field(const ShellValue* value, std::string_view key) {
  const auto* object = value ? value->as<ShellObject>() : nullptr;
  if (!object) return nullptr;
  for (const ShellEntry& e : object->entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

// Stricter than option_true(): a key that is present but holds no document, such as `{sort: 1}`,
// throws instead of being ignored.
std::optional<BsonDocument> option_document(const ShellValue* options, std::string_view key) {
  const ShellValue* v = object_field(options, key);
  if (!v) return std::nullopt;
  return to_document(*v);
}

std::vector<BsonDocument> documents_of(const std::vector<ShellValue>& values) {
  std::vector<BsonDocument> out;
  out.reserve(values.size());
  for (const ShellValue& v : values) out.push_back(to_document(v));
  return out;
}

// Dispatches on the exact, case-sensitive method name. Only find() looks at `chain`; the other
// methods ignore links that follow them.
ShellCommand parse_collection_method(const std::string& collection, const MethodCall& method,
                                     std::span<const MethodCall> chain) {
  const std::string& name = method.name;
  const std::vector<ShellValue>& args = method.args;
  if (name == "find") return find_command(collection, args, chain);
  if (name == "findOne") {
    FilterAndProjection fp = filter_and_projection(args, name);
    // findOne() yields two command types: FindOne without a projection, and a Find when there is a
    // projection to carry.
    if (!fp.projection) return {Command::FindOne{collection, std::move(fp.filter)}};
    return {Command::Find{collection, std::move(fp.filter), std::move(fp.projection),
                          std::nullopt, std::nullopt, 1, std::nullopt}};
  }
  if (name == "count" || name == "countDocuments")
    return {Command::CountDocuments{collection, optional_filter(args, name)}};
  if (name == "estimatedDocumentCount") return {Command::EstimatedDocumentCount{collection}};
  if (name == "distinct") {
    const auto* s = args.size() == 1 ? args[0].as<ShellString>() : nullptr;
    if (!s) fail("distinct() expects a single field name string");
    return {Command::Distinct{collection, s->text}};
  }
  if (name == "aggregate") {
    if (args.size() != 1 && args.size() != 2)
      fail("aggregate() expects (pipeline) or (pipeline, options)");
    // Uses to_bson() because a pipeline is an array, which to_document() would reject. The array
    // check follows on the converted value.
    BsonValue pipeline = to_bson(args[0]);
    std::optional<std::vector<BsonValue>> stages = pipeline.array_elements();
    if (!stages) fail("Aggregation pipeline must be an array");
    Command::Aggregate agg{collection, {}, {}};
    agg.pipeline.reserve(stages->size());
    // Stages are checked one by one and the first that is not a document ends the parse. An empty
    // pipeline passes with no stages.
    for (const BsonValue& stage : *stages) {
      std::optional<BsonDocument> doc = stage.as_document();
      if (!doc)
        fail("Pipeline stage must be a document, got " + std::string(bson_type_name(stage.type())));
      agg.pipeline.push_back(std::move(*doc));
    }
    if (args.size() == 2) agg.options = to_document(args[1]);
    return {std::move(agg)};
  }
  if (name == "insertOne") {
    Command::Insert insert{collection, {}};
    insert.documents.push_back(single_document(args, name));
    return {std::move(insert)};
  }
  if (name == "insertMany") {
    const auto* array = args.size() == 1 ? args[0].as<ShellArray>() : nullptr;
    if (!array) fail(name + "() expects an array of documents");
    if (!method.deferred_documents) return {Command::Insert{collection, documents_of(array->items)}};
    Command::Insert insert{collection, {}};
    std::size_t count = 0;
    // Counts the items first so that the vector is allocated once.
    for ([[maybe_unused]] ShellNode item : method.deferred_documents.children()) ++count;
    insert.documents.reserve(count);
    // Reads and converts one item at a time. Each intermediate ShellValue is gone before the next
    // is built, so a large insert never holds all of its parsed values in memory together.
    for (ShellNode item : method.deferred_documents.children())
      insert.documents.push_back(to_document(parse_value(item)));
    return {std::move(insert)};
  }
  if (name == "updateOne" || name == "updateMany") {
    if (args.size() < 2) fail("update() expects (filter, update)");
    // Braced initialisers are evaluated from left to right, so a bad filter is reported before a
    // bad update.
    Command::Update update{collection, to_document(args[0]), to_document(args[1]),
                           name == "updateMany", false};
    update.upsert = option_true(arg(args, 2), "upsert");
    return {std::move(update)};
  }
  if (name == "replaceOne") {
    if (args.size() < 2) fail("replaceOne() expects (filter, replacement)");
    Command::Replace replace{collection, to_document(args[0]), to_document(args[1]), false};
    replace.upsert = option_true(arg(args, 2), "upsert");
    return {std::move(replace)};
  }
  if (name == "deleteOne" || name == "deleteMany")
    return {Command::Delete{collection, optional_filter(args, name), name == "deleteMany"}};
  if (name == "findOneAndUpdate" || name == "findOneAndReplace") {
    if (args.size() < 2) fail("findOneAndUpdate() / findOneAndReplace() expects (filter, update)");
    // Separate statements, because the order in which function arguments are evaluated is
    // unspecified. This way the filter's error comes first.
    BsonDocument query = to_document(args[0]);
    BsonDocument update = to_document(args[1]);
    return find_and_modify(collection, std::move(query), std::move(update), false, arg(args, 2));
  }
  if (name == "findOneAndDelete") {
    if (args.empty()) fail("findOneAndDelete() expects (filter)");
    // Options are the second argument here, since a delete has no update document.
    return find_and_modify(collection, to_document(args[0]), std::nullopt, true, arg(args, 1));
  }
  if (name == "createIndex") {
    if (args.size() != 1 && args.size() != 2)
      fail("createIndex() expects (keys) or (keys, options)");
    BsonDocument keys = to_document(args[0]);
    BsonDocument options = args.size() == 2 ? to_document(args[1]) : BsonDocument();
    return {Command::CreateIndex{collection, std::move(keys), std::move(options)}};
  }
  if (name == "getIndexes") return {Command::GetIndexes{collection}};
  if (name == "dropIndex") {
    if (args.size() != 1) fail("dropIndex() expects an index name or key spec");
    // A string is taken as the index name; anything else must convert to a key document.
    if (const auto* s = args[0].as<ShellString>()) return {Command::DropIndex{collection, s->text}};
    return {Command::DropIndex{collection, to_document(args[0])}};
  }
  if (name == "drop") return {Command::Drop{collection}};
  fail("unsupported method: db." + collection + "." + name + "()");
}

ShellCommand parse_db_method(const std::optional<std::string>& collection,
                             const std::vector<MethodCall>& links) {
  if (links.empty()) fail("Missing operation");
  // Built only after the check for emptiness, because size() - 1 would wrap around on an empty
  // vector. The span refers into `links`.
  std::span<const MethodCall> rest(links.data() + 1, links.size() - 1);
  if (collection) return parse_collection_method(*collection, links[0], rest);
  const MethodCall& first = links[0];
  if (first.name == "getCollection") {
    const auto* s = first.args.size() == 1 ? first.args[0].as<ShellString>() : nullptr;
    if (!s) fail("getCollection() expects a collection name string");
    if (rest.empty()) fail("getCollection() needs a following operation");
    // Shifts the chain by one link: in getCollection('a').find().limit(3), find is the operation
    // and limit the chain.
    return parse_collection_method(s->text, rest[0], rest.subspan(1));
  }
  if (first.name == "createCollection") {
    const auto* s = first.args.size() == 1 ? first.args[0].as<ShellString>() : nullptr;
    if (!s) fail("createCollection() expects a collection name string");
    return {Command::CreateCollection{s->text}};
  }
  if (first.name == "runCommand") {
    if (first.args.size() != 1) fail("runCommand() expects a single command document");
    return {Command::RunCommand{to_document(first.args[0])}};
  }
  if (first.name == "getCollectionNames") return {Command::ListCollections{}};
  if (first.name == "dropDatabase") return {Command::DropDatabase{}};
  fail("unsupported method: db." + first.name + "()");
}

ShellCommand parse(std::string_view text) {
  // Positions in syntax errors count from the trimmed text, so leading space does not shift them.
  std::string_view trimmed = detail::trim_unicode_space(text);
  std::unique_ptr<ShellTree> tree;
  try {
    // The tree borrows the caller's text instead of copying it, so `text` must stay valid until
    // parse() returns. Folding leaves argument items unexpanded, and parse_value() expands each
    // one when it is read.
    tree = parse_query_tree(trimmed, {.borrow_text = true, .fold_argument_items = true});
  } catch (const ShellSyntaxError& e) {
    fail("Invalid MongoDB query: " + e.display());
  }
  ShellNode command = tree->root().first_child();
  if (!command) fail("Empty query");
  if (command.rule() == ShellRule::show_cmd) {
    ShellNode target = command.first_child();
    if (!target) fail("Malformed show command");
    std::string_view t = target.text();
    if (t == "collections") return {Command::ListCollections{}};
    if (t == "databases" || t == "dbs") return {Command::ListDatabases{}};
    fail("Unknown show target: " + std::string(t));
  }
  if (command.rule() != ShellRule::db_cmd)
    fail("Unexpected rule: " + std::string(rule_name(command.rule())));
  ShellNode access = command.first_child();
  if (!access) fail("Malformed db command");
  // Stays unset for calls on the database itself, such as db.dropDatabase(). parse_db_method()
  // chooses between its two method sets by this.
  std::optional<std::string> collection;
  std::vector<MethodCall> links;
  if (access.rule() == ShellRule::dotted) {
    for (ShellNode child : access.children()) {
      if (child.rule() == ShellRule::collection)
        collection = std::string(child.text());
      else if (child.rule() == ShellRule::method_call)
        links.push_back(parse_method_call(child, true));
    }
  } else if (access.rule() == ShellRule::bracket_coll) {
    ShellNode name = access.first_child();
    if (!name || name.rule() != ShellRule::string) fail("Malformed bracket access");
    // The bracket form takes a quoted name, so its escapes are decoded; a dotted name is copied as
    // written.
    collection = decode_string(name);
    for (ShellNode link = name.next_sibling(); link; link = link.next_sibling())
      links.push_back(parse_method_call(link, true));
  } else {
    fail("Unexpected access rule: " + std::string(rule_name(access.rule())));
  }
  // `tree` must still be alive here, because the links may hold deferred insertMany nodes that are
  // read during this call.
  return parse_db_method(collection, links);
}

}  // namespace quorvelin::providers::mongodb::mongo_command
