// The key-value and document families: each tool reaches its store through the
// context's port only, and checks every name before anything is sent.
#include <string>
#include <vector>

#include "services/assistant/tools/arguments.h"
#include "services/assistant/tools/descriptions.h"
#include "services/assistant/tools/registry.h"

namespace quorvelin::services::assistant::tools {

namespace {

using lib::AppError;

using args::port_call;

using args::integer_property;
using args::object_schema;
using args::typed_property;

// Gives every tool here one wording for a null port pointer: missing_port("list_keys", "Redis")
// yields "list_keys is not available — Redis tool port missing from context."
std::string missing_port(std::string_view tool, std::string_view engine) {
  return std::string(tool) + " is not available \u2014 " + std::string(engine) + " tool port missing from context.";
}

// ---- key-value

class ListKeys final : public AssistantTool {
 public:
  // The same name labels the definition, the missing-port text and the failures reported through
  // port_call, so changing it changes what the model reads in all three.
  std::string_view name() const override { return "list_keys"; }
  ToolDefinition definition() const override {
    Json properties{
        {"pattern", typed_property("string", "Glob pattern (* matches anything). Default `*` (all keys).")},
        {"cursor", typed_property("string", "Continuation cursor from a previous `list_keys` call's `next_cursor`. Omit (or "
                                   "pass empty) to start a fresh scan.")},
        {"limit", integer_property(1, 500, "Per-page `COUNT` hint (Redis treats it as approximate). Default 50.")}};
    return {std::string(name()), texts::k_list_keys, object_schema(std::move(properties))};
  }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    if (!context.redis) return ToolOutput::error(missing_port(name(), "Redis"));
    // Only an absent or non-string pattern becomes `*`; `{"pattern":5}` scans all keys. An empty
    // string is still a string, so it is kept here and refused by the check on the next line.
    const std::string pattern = args::string_member(arguments, "pattern").value_or("*");
    if (auto e = args::plain_text_error("pattern", pattern)) return ToolOutput::error(*e);
    // Whole numbers above the range are pulled down to 500 and 0 is raised to 1, while -1, 2.5,
    // "10" and null give 50.
    const std::uint32_t limit = args::clamped_integer(arguments, "limit", 1, 500, 50);
    std::optional<std::string> cursor = args::string_member(arguments, "cursor");
    // An empty cursor means a fresh scan, so the port is given an absent one and need not treat ""
    // as a special case.
    if (cursor && cursor->empty()) cursor.reset();
    // port_call does not run the lambda when the token is already cancelled, and it turns an
    // AppError thrown inside into a text such as "list_keys failed [CODE]: message". Port calls
    // belong inside the lambda because execute must not throw.
    return port_call(name(), context.dropped, [&] {
      // The token goes to the Redis port as well as to port_call; the document tools below give it
      // to port_call alone.
      const auto page = context.redis->list_keys_until_dropped(context.connection_id, context.database, pattern, cursor,
                                                              limit, context.dropped);
      Json keys = Json::array();
      for (const auto& k : page.keys) {
        Json entry = Json::object();
        entry["name"] = k.name;
        entry["key_type"] = k.key_type;
        // This tests whether a value is present, not whether it is non-zero: a ttl of 0 is written
        // out, and a key without one has no `ttl_seconds` member.
        if (k.ttl_seconds) entry["ttl_seconds"] = *k.ttl_seconds;
        keys.push_back(std::move(entry));
      }
      Json out = Json::object();
      out["pattern"] = pattern;
      out["limit"] = limit;
      // The count is taken before the next line moves the array away; in the other order it would
      // no longer reflect the entries.
      out["returned"] = keys.size();
      out["keys"] = std::move(keys);
      // The member is written on the last page too, as null, so the end of a scan can be told from
      // the answer alone.
      out["nextCursor"] = page.next_cursor ? Json(*page.next_cursor) : Json(nullptr);
      return ToolOutput::json(std::move(out));
    });
  }
};

class GetKey final : public AssistantTool {
 public:
  std::string_view name() const override { return "get_key"; }
  ToolDefinition definition() const override {
    return {std::string(name()), texts::k_get_key,
            object_schema(Json{{"key", typed_property("string", "Exact key name to fetch.")}}, Json{"key"})};
  }
  // The value itself goes back to the model, so this tool reports that it reads data. ListKeys
  // returns only names, types and ttls and keeps the default of false.
  bool reads_data() const override { return true; }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    if (!context.redis) return ToolOutput::error(missing_port(name(), "Redis"));
    auto key = args::string_member(arguments, "key");
    // A missing member, a non-string such as `{"key":5}` and arguments that are not an object,
    // such as `[]`, all arrive here as an empty optional and share this text.
    if (!key) return ToolOutput::error("get_key requires `key` (string).");
    if (auto e = args::plain_text_error("key", *key)) return ToolOutput::error(*e);
    return port_call(name(), context.dropped, [&] {
      auto probe =
          context.redis->get_key_until_dropped(context.connection_id, context.database, *key, context.dropped);
      Json out = Json::object();
      out["key"] = probe.key;
      out["key_type"] = probe.key_type;
      out["value"] = std::move(probe.value);
      return ToolOutput::json(std::move(out));
    });
  }
};

// ---- documents

std::optional<std::string> collection_error(const std::string& name) {
  // Returns the text for the first broken rule, or nothing when the name may be used. Emptiness
  // needs its own test because the loop below would accept a name with no characters.
  if (name.empty()) return "collection must not be empty";
  // Only the prefix with its dot is refused: "system.users" fails, while "system" has six
  // characters and passes.
  if (name.size() >= 7 && name.compare(0, 7, "system.") == 0) return "collection must not target a system.* namespace";
  // Works byte by byte with fixed ASCII ranges, so the result does not depend on the locale, and
  // each byte of a non-ASCII character is rejected.
  for (unsigned char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return "collection must match ^[A-Za-z0-9_.\\-]+$ (got " + args::quoted(name) + ")";
  }
  return std::nullopt;
}

// Compares the whole name without regard to ASCII case: "$WHERE" is lowered to "$where" and
// matches, while "$wherever" does not.
bool refused_member(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Words in this list must be written in lower case, since they are compared with the lowered
  // copy; one with a capital would never match.
  for (const char* word : {"$where", "$function", "$accumulator", "$code", "mapreduce", "$mapreduce"}) {
    if (lower == word) return true;
  }
  return false;
}

// Depth first in document order, with an explicit stack: a deeply nested
// filter cannot exhaust the thread's stack.
std::optional<std::string> first_refused_name(const Json& root) {
  // Both members point into the tree being walked, so the root must outlive the walk and stay
  // unchanged during it.
  struct Frame {
    const Json* value;
    Json::const_iterator next;
  };
  // A scalar has no member names to look at, so there is nothing to refuse.
  if (!root.is_structured()) return std::nullopt;
  std::vector<Frame> stack{{&root, root.cbegin()}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    // This container is finished; dropping its frame resumes the parent at the position it had
    // already advanced to.
    if (top.next == top.value->cend()) {
      stack.pop_back();
      continue;
    }
    // Advance before any push: push_back may reallocate the stack and leave `top` dangling, so the
    // position is stored first and `top` is not used after the push below.
    auto it = top.next++;
    // Only object iterators have a key, so the is_object test must come first. The name is
    // returned as the caller wrote it: for {"a":[{"b":{"$WHERE":"1"}}]} the walk passes a and b
    // and returns "$WHERE".
    if (top.value->is_object() && refused_member(it.key())) return it.key();
    if (it->is_structured()) stack.push_back({&*it, it->cbegin()});
  }
  return std::nullopt;
}

class ListCollections final : public AssistantTool {
 public:
  std::string_view name() const override { return "list_collections"; }
  ToolDefinition definition() const override {
    return {std::string(name()), texts::k_list_collections, object_schema(Json::object())};
  }
  // The arguments are ignored, so a malformed value cannot make this tool fail.
  ToolOutput execute(Json, const ToolContext& context) const override {
    if (!context.mongo) return ToolOutput::error(missing_port(name(), "MongoDB"));
    return port_call(name(), context.dropped, [&] {
      const auto names = context.mongo->list_collections(context.connection_id, context.database);
      return ToolOutput::json(Json{{"collections", names}, {"count", names.size()}});
    });
  }
};

class SampleDocuments final : public AssistantTool {
 public:
  std::string_view name() const override { return "sample_documents"; }
  ToolDefinition definition() const override {
    Json properties{{"collection", typed_property("string", "Collection name (no database prefix).")},
                    {"sample_size", integer_property(1, 20, "Number of documents to sample. Default 5.")}};
    return {std::string(name()), texts::k_sample_documents, object_schema(std::move(properties), Json{"collection"})};
  }
  bool reads_data() const override { return true; }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    if (!context.mongo) return ToolOutput::error(missing_port(name(), "MongoDB"));
    auto collection = args::string_member(arguments, "collection");
    if (!collection) return ToolOutput::error("sample_documents requires `collection` (string).");
    if (auto e = collection_error(*collection)) return ToolOutput::error(*e);
    // The clamped size is both sent to the port and echoed below: a request for 50 samples 20 and
    // reports 20, while `returned` counts what actually came back.
    const std::uint32_t size = args::clamped_integer(arguments, "sample_size", 1, 20, 5);
    return port_call(name(), context.dropped, [&] {
      auto documents = context.mongo->sample_documents(context.connection_id, context.database, *collection, size);
      Json out = Json::object();
      out["collection"] = *collection;
      out["sample_size"] = size;
      out["returned"] = documents.size();
      out["documents"] = Json(std::move(documents));
      return ToolOutput::json(std::move(out));
    });
  }
};

class FindDocuments final : public AssistantTool {
 public:
  std::string_view name() const override { return "find_documents"; }
  ToolDefinition definition() const override {
    Json properties{
        {"collection", typed_property("string", "Collection name (no database prefix).")},
        {"filter", typed_property("object", "MongoDB filter document. Empty object {} matches all.")},
        {"projection", typed_property("object", "Optional projection. e.g. {name: 1, _id: 0} returns only `name`.")},
        {"limit", integer_property(1, 100, "Max documents to return. Default 20.")}};
    return {std::string(name()), texts::k_find_documents,
            object_schema(std::move(properties), Json{"collection", "filter"})};
  }
  bool reads_data() const override { return true; }
  std::optional<std::string> validate_arguments(const Json& arguments) const override {
    // Arguments that are not an object pass here and are refused in execute, where the missing
    // collection is reported.
    if (!arguments.is_object()) return std::nullopt;
    // The filter is checked first, so when both members hold a refused name the message speaks of
    // the filter.
    for (const char* member : {"filter", "projection"}) {
      auto it = arguments.find(member);
      if (it == arguments.end()) continue;
      // Only member names count: {"a":"$where"} is plain data and passes.
      if (auto refused = first_refused_name(*it)) {
        return std::string(member) + " must not run server-side JavaScript ('" + *refused + "' is refused)";
      }
    }
    return std::nullopt;
  }
  ToolOutput execute(Json arguments, const ToolContext& context) const override {
    // Runs before the port check, so a refused filter gets the same answer with or without a
    // MongoDB port, and execute does not depend on its caller having validated.
    if (auto refused = validate_arguments(arguments)) return ToolOutput::error(*refused);
    if (!context.mongo) return ToolOutput::error(missing_port(name(), "MongoDB"));
    auto collection = args::string_member(arguments, "collection");
    if (!collection) return ToolOutput::error("find_documents requires `collection` (string).");
    if (auto e = collection_error(*collection)) return ToolOutput::error(*e);
    // An iterator into `arguments`, which the lambda below dereferences; `arguments` must not be
    // moved from or changed before that call.
    auto filter = arguments.find("filter");
    // There is no silent default: a search that matches everything has to be asked for with {}.
    if (filter == arguments.end()) {
      return ToolOutput::error("find_documents requires `filter` (object). Use {} for no filter.");
    }
    if (!filter->is_object()) return ToolOutput::error("find_documents `filter` must be an object.");
    std::optional<Json> projection;
    // An absent projection stays empty and is passed on as such, while an explicit null is present
    // but not an object, so it is refused.
    if (auto p = arguments.find("projection"); p != arguments.end()) {
      if (!p->is_object()) return ToolOutput::error("find_documents `projection` must be an object.");
      projection = *p;
    }
    const std::uint32_t limit = args::clamped_integer(arguments, "limit", 1, 100, 20);
    return port_call(name(), context.dropped, [&] {
      auto documents = context.mongo->find_documents(context.connection_id, context.database, *collection, *filter,
                                                     projection, limit);
      Json out = Json::object();
      out["collection"] = *collection;
      out["limit"] = limit;
      out["returned"] = documents.size();
      out["documents"] = Json(std::move(documents));
      return ToolOutput::json(std::move(out));
    });
  }
};

}  // namespace

// The tool classes are local to this source, so these factories are the way other code obtains
// them. The tools hold no state, which lets one const instance serve many calls.
std::shared_ptr<const AssistantTool> make_list_keys() { return std::make_shared<ListKeys>(); }
std::shared_ptr<const AssistantTool> make_get_key() { return std::make_shared<GetKey>(); }
std::shared_ptr<const AssistantTool> make_list_collections() { return std::make_shared<ListCollections>(); }
std::shared_ptr<const AssistantTool> make_sample_documents() { return std::make_shared<SampleDocuments>(); }
std::shared_ptr<const AssistantTool> make_find_documents() { return std::make_shared<FindDocuments>(); }

}  // namespace quorvelin::services::assistant::tools
