/*
 * Moves connections, with the tags and groups they use, into a password-protected JSON file and
 * back. An export derives a key with PBKDF2 and seals a JSON payload with AES-GCM piece by piece,
 * its Base64 growing inside an envelope whose start and end are worked out beforehand. An import
 * decrypts and parses the file, then merges tags, groups and connections in that order, because
 * connections need the saved ids collected in tag_map and group_map. Ids in the file only link its
 * own parts and are never stored as they stand.
 */
#include "services/connections/transfer.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error/app_error.h"
#include "services/connections/transfer_crypto.h"
#include "support/log/span.h"

namespace quorvelin::services::connections {

std::string unicode_lower(const std::string& text);  // transfer_lower.cpp

namespace json = support::json;
using domain::Json;
using lib::AppError;
using lib::ErrorCode;

namespace {

// An enumerator's value is its index here: variant_index() results are cast straight to the enum
// types, and type_name() goes the other way. Moving a name without its enumerator would silently
// select another scope or strategy.
constexpr std::array<std::string_view, 3> kScopeNames = {"all", "group", "connection"};
constexpr std::array<std::string_view, 3> kStrategyNames = {"skip", "overwrite", "keep_both"};

Json tag_entry(const ConnectionTag& t) { return Json{{"id", t.id}, {"label", t.label}, {"color", t.color}}; }

Json group_entry(const ConnectionGroup& g) {
  Json out = Json::object();
  out["id"] = g.id;
  out["name"] = g.name;
  if (g.description) out["description"] = *g.description;
  if (g.color) out["color"] = *g.color;
  if (g.icon) out["icon"] = *g.icon;
  if (g.parent_id) out["parentId"] = *g.parent_id;
  out["order"] = g.order;
  return out;
}

// The connection's own id is not written, so an import can match only by name. The ids in groupId
// and tags have meaning only beside the groups and tags of the same payload.
Json connection_entry(const Connection& c) {
  Json out = Json::object();
  out["name"] = c.name;
  out["type"] = domain::wire_name(c.type);
  out["config"] = c.config.to_json();
  if (c.group_id) out["groupId"] = *c.group_id;
  if (c.tags) out["tags"] = *c.tags;
  if (c.color) out["color"] = *c.color;
  if (c.icon) out["icon"] = *c.icon;
  out["favorite"] = c.favorite;
  // The guard travels with the connection: read-only mode is enforced from this flag,
  // not from the engine setting inside `config`.
  out["readOnly"] = c.read_only;
  if (c.notes) out["notes"] = *c.notes;
  return out;
}

[[noreturn]] void damaged(const char* message) { throw AppError(ErrorCode::ENC_005, message); }

ExportEncryption read_encryption(const json::Node& node) {
  ExportEncryption e;
  json::Record("ExportEncryption")
      .required("algorithm", e.algorithm)
      .required("kdf", e.kdf)
      .required("iterations", e.iterations)
      .required("salt", e.salt)
      .required("iv", e.iv)
      .decode(node);
  return e;
}

// exportedAt and source may be missing, as the import does not use them. Without version,
// encryption or data the decode throws JsonError, which import_encrypted() reports as ENC_005.
ExportEnvelope read_envelope(std::string_view text) {
  return json::decode_text(text, [](const json::Node& node) {
    ExportEnvelope env;
    json::Record("ExportEnvelope")
        .required("version", env.version)
        .defaulted("exportedAt", env.exported_at)
        .defaulted("source", env.source)
        .required("encryption", env.encryption, read_encryption)
        .required("data", env.data)
        .decode(node);
    return env;
  });
}

struct FileTag {
  std::string id, label, color;
};

struct FileGroup {
  std::string id, name;
  domain::OptText description, color, icon, parent_id;
  std::int32_t order = 0;
};

// Connections stay raw JSON so that read_connection_entry() can take them one at a time and a bad
// one costs only itself. Tags and groups are decoded with the payload, so one bad tag or group
// rejects the whole file.
struct ImportPayload {
  std::vector<FileTag> tags;
  std::vector<FileGroup> groups;
  std::vector<Json> connections;
};

}  // namespace
}  // namespace quorvelin::services::connections

namespace quorvelin::support::json {

// A specialization must stand in a namespace that encloses its template and come before its first
// use, so the unnamed namespace is closed above and opened again below for read_payload().
template <>
struct Decode<services::connections::FileTag> {
  static services::connections::FileTag decode(const Node& node) {
    services::connections::FileTag t;
    Record("ExportedTag").required("id", t.id).required("label", t.label).required("color", t.color).decode(node);
    return t;
  }
};

template <>
struct Decode<services::connections::FileGroup> {
  static services::connections::FileGroup decode(const Node& node) {
    services::connections::FileGroup g;
    Record("ExportedGroup")
        .required("id", g.id)
        .required("name", g.name)
        .optional("description", g.description)
        .optional("color", g.color)
        .optional("icon", g.icon)
        .optional("parentId", g.parent_id)
        .required("order", g.order)
        .decode(node);
    return g;
  }
};

}  // namespace quorvelin::support::json

namespace quorvelin::services::connections {
namespace {

ImportPayload read_payload(const std::string& text) {
  return json::decode_text(text, [](const json::Node& node) {
    ImportPayload p;
    json::Record("ImportPayload")
        .defaulted("tags", p.tags)
        .defaulted("groups", p.groups)
        .required("connections", p.connections)
        .decode(node);
    return p;
  });
}

// One connection element, read by itself; nullopt when unreadable or incomplete.
// A member given as null counts as absent, except `favorite` and `readOnly`: a
// damaged guard skips the entry rather than importing it writable. Files written
// before `readOnly` travelled lack it and import writable, as they always did.
std::optional<ConnectionFormData> read_connection_entry(const Json& value) {
  try {
    return json::decode(value, [](const json::Node& node) {
      ConnectionFormData f;
      json::Record("ExportedConnectionWire")
          .required("name", f.name)
          .required("type", f.type)
          .required("config", f.config)
          .optional("groupId", f.group_id)
          .optional("tags", f.tags)
          .optional("color", f.color)
          .optional("icon", f.icon)
          .field("favorite", json::Record::Presence::Defaulted,
                 [&f](const json::Node& n) { f.favorite = n.as<bool>(); })
          .field("readOnly", json::Record::Presence::Defaulted,
                 [&f](const json::Node& n) { f.read_only = n.as<bool>(); })
          .optional("notes", f.notes)
          .decode(node);
      return f;
    });
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

// Takes the length from the lead byte, adds six bits from each following byte, then refuses
// overlong forms, surrogates and values above 0x10FFFF. For C3 A9, 0xC3 >> 5 is 6, so len is 2;
// 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9, accepted. C0 80 gives 0, which is below 0x80 and
// refused. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// Two spellings are accepted: ["group", "g1"] and {"type": "group", "groupId": "g1"} both give a
// Group scope with id "g1". Array elements beyond those needed are ignored, so ["all", 5] is All.
ExportScope ExportScope::from_json(const Json& value) {
  return json::decode(value, [](const json::Node& node) {
    ExportScope scope;
    if (node->is_array()) {
      if (node->empty()) node.invalid_length(0, "adjacently tagged enum ExportScope");
      scope.type = static_cast<ExportScopeType>(node.element_node(0, (*node)[0]).variant_index(kScopeNames));
      if (scope.type != ExportScopeType::All) {
        if (node->size() < 2) node.invalid_length(1, "tuple variant with 2 elements");
        scope.id = node.element_node(1, (*node)[1]).as<std::string>();
      }
      return scope;
    }
    if (!node->is_object()) node.invalid_type("internally tagged enum ExportScope");
    json::Record("ExportScope")
        .required("type", scope.type,
                  [](const json::Node& n) {
                    n.as<std::string>();  // the tag is a plain string, not the map form
                    return static_cast<ExportScopeType>(n.variant_index(kScopeNames));
                  })
        .decode(node);
    // The id member is read once the kind is known: "all" ignores whatever it holds.
    const char* id_key = scope.type == ExportScopeType::Group        ? "groupId"
                         : scope.type == ExportScopeType::Connection ? "connectionId"
                                                                     : nullptr;
    if (id_key != nullptr) {
      const auto member = node.member(id_key);
      if (!member) node.missing_field(id_key);
      scope.id = member->as<std::string>();
    }
    return scope;
  });
}

std::string_view ExportScope::type_name() const { return kScopeNames[static_cast<std::size_t>(type)]; }

ImportConflictStrategy read_import_strategy(const Json& value) {
  return json::decode(value, [](const json::Node& node) {
    if (!node->is_string() && !node->is_object()) node.invalid_type("enum ImportConflictStrategy");
    return static_cast<ImportConflictStrategy>(node.variant_index(kStrategyNames));
  });
}

Json ConnectionImportSummary::to_json() const {
  Json out = Json::object();
  out["connectionsImported"] = connections_imported;
  out["connectionsSkipped"] = connections_skipped;
  out["connectionsOverwritten"] = connections_overwritten;
  out["groupsCreated"] = groups_created;
  out["tagsImported"] = tags_imported;
  out["warnings"] = warnings;
  return out;
}

// Seals a payload that is already whole in memory, where write_export() works piece by piece. Salt
// and nonce are drawn anew for each call, because AES-GCM loses its protection when a nonce
// repeats under one key. Envelope fields not set here keep the values ExportEnvelope starts with.
ExportEnvelope encrypt_export(const std::string& payload, std::string_view password) {
  const Bytes salt = random_bytes(16);
  const Bytes nonce = random_bytes(12);
  Bytes key = pbkdf2_sha256(password, salt, kExportIterations);
  Bytes sealed;
  try {
    sealed = aes_gcm_encrypt(key, nonce, payload);
  } catch (...) {
    wipe(key);
    throw;
  }
  wipe(key);
  ExportEnvelope env;
  env.exported_at = domain::format_timestamp(domain::now_utc());
  env.encryption.salt = base64_encode(salt);
  env.encryption.iv = base64_encode(nonce);
  env.data = base64_encode(sealed);
  return env;
}

// The data member must stay last, followed only by the closing brace: envelope_around_data() cuts
// the text there.
std::string write_envelope(const ExportEnvelope& e) {
  Json encryption = Json::object();
  encryption["algorithm"] = e.encryption.algorithm;
  encryption["kdf"] = e.encryption.kdf;
  encryption["iterations"] = e.encryption.iterations;
  encryption["salt"] = e.encryption.salt;
  encryption["iv"] = e.encryption.iv;
  Json out = Json::object();
  out["version"] = e.version;
  out["exportedAt"] = e.exported_at;
  out["source"] = e.source;
  out["encryption"] = std::move(encryption);
  out["data"] = e.data;
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

// With B under A and C under B, starting at A gives {A, B, C}. The starting id is in the result
// even when no group has it. Each id found scans the whole list once, so the cost is the subtree's
// size times the number of groups.
std::set<std::string> collect_subtree_ids(const std::string& group_id, const std::vector<ConnectionGroup>& groups) {
  // Breadth-first with a visited set, so parent links that form a cycle still end.
  std::set<std::string> out{group_id};
  std::vector<std::string> pending{group_id};
  while (!pending.empty()) {
    const std::string current = pending.back();
    pending.pop_back();
    for (const auto& g : groups) {
      if (g.parent_id == current && out.insert(g.id).second) pending.push_back(g.id);
    }
  }
  return out;
}

namespace {

// The text write_envelope() gives of `env`, as what comes before its data's Base64
// and what follows it: the data is written between them as it is sealed.
std::pair<std::string, std::string> envelope_around_data(ExportEnvelope env) {
  env.data.clear();
  std::string text = write_envelope(env);
  constexpr std::string_view kAfterData = "\"\n}";  // the empty data's closing quote, the brace
  // The cut below goes by length alone, so the ending is checked first. Dropping three characters
  // leaves the data's opening quote as the last one: Base64 appended next falls inside the string,
  // and the second part closes it.
  if (!text.ends_with("\"\"\n}")) throw AppError(ErrorCode::ENC_001, "export envelope has an unexpected form");
  text.resize(text.size() - kAfterData.size());
  return {std::move(text), std::string(kAfterData)};
}

// `text` inside a JSON string, as dump() escapes it, without the quotes.
void append_inside_string(std::string& out, std::string_view text) {
  std::string quoted;
  json::append_string(quoted, text);
  out.append(quoted, 1, quoted.size() - 2);
}

}  // namespace

// Text must reach out in strict order: envelope start, Base64 from the sealer, envelope end. With
// as_json_string the whole becomes one quoted JSON string; only the two envelope parts need
// escaping, since Base64 has no quote, backslash or control character. An exception can leave out
// partly filled; the two callers below keep it in a local that is lost with the throw.
void TransferService::write_export(const ExportScope& scope, std::string_view password, std::string& out,
                                   bool as_json_string) {
  support::log::Span span("export_encrypted", "quorvelin::services::connections", {{"scope", scope.type_name()}});
  // The file carries every secret of the selection in clear inside its encryption;
  // an empty password would protect nothing.
  if (password.empty()) {
    throw AppError(ErrorCode::VALID_002, "An export password is required: the file carries the connections' secrets");
  }
  const auto groups = connections_.list_groups();
  const auto tags = tags_.list_tags();
  std::set<std::string> chosen_groups;
  if (scope.type == ExportScopeType::All) {
    for (const auto& g : groups) chosen_groups.insert(g.id);
  } else if (scope.type == ExportScopeType::Group) {
    chosen_groups = collect_subtree_ids(scope.id, groups);
  }
  // Both look and visit decide by this test, so the tags gathered and the connections written
  // belong to the same rows. A connection without a group is left out of a Group export.
  const auto chosen = [&](const std::string& id, const std::optional<std::string>& group_id) {
    switch (scope.type) {
      case ExportScopeType::All: return true;
      case ExportScopeType::Group: return group_id && chosen_groups.count(*group_id) > 0;
      case ExportScopeType::Connection: return id == scope.id;
    }
    return false;
  };

  // The key is derived before the store is read: the derivation is slow, and the
  // rows are read under the store's lock.
  const Bytes salt = random_bytes(16);
  const Bytes nonce = random_bytes(12);
  ExportEnvelope env;
  env.exported_at = domain::format_timestamp(domain::now_utc());
  env.encryption.salt = base64_encode(salt);
  env.encryption.iv = base64_encode(nonce);
  const auto [before_data, after_data] = envelope_around_data(std::move(env));
  Bytes key = pbkdf2_sha256(password, salt, kExportIterations);
  // The optional lets construction happen inside the try while the sealer lives on after it. The
  // key is wiped as soon as the sealer exists, so the sealer must not need to read it again.
  std::optional<Base64Sealer> sealer;
  try {
    sealer.emplace(key, nonce, out);
  } catch (...) {
    wipe(key);
    throw;
  }
  wipe(key);

  // The payload is {"tags":[…],"groups":[…],"connections":[…]}, each element as
  // json::write() writes it. Its tags are those the chosen connections carry, so a
  // first look at every row finds them before the first connection is written; then
  // each connection goes to the cipher as it is read, its clear text wiped at once.
  std::unordered_set<std::string> carried_tags;
  bool found = false;
  const auto look = [&](const ConnectionService::Outline& row) {
    if (!chosen(row.id, row.group_id)) return;
    if (row.tags) carried_tags.insert(row.tags->begin(), row.tags->end());
    // Other scopes have their full set of groups before the rows are read; only a single
    // connection still has to find its own.
    if (scope.type != ExportScopeType::Connection || found) return;
    found = true;
    // The connection's group and every group above it, so it lands where it was.
    std::map<std::string, const ConnectionGroup*> by_id;
    for (const auto& g : groups) by_id.emplace(g.id, &g);
    std::optional<std::string> current = row.group_id;
    // The insert both records the group and ends a parent cycle, as a repeated id gives false. For
    // a connection in C, with C under B and B under A, chosen_groups becomes {A, B, C}. A parent
    // that no saved group has ends the walk.
    while (current && chosen_groups.insert(*current).second && !groups.empty()) {
      const auto it = by_id.find(*current);
      if (it == by_id.end()) break;
      current = it->second->parent_id;
    }
  };
  const auto seal = [&](std::string text) {
    const domain::SecretString held(std::move(text));
    sealer->add(held.view());
  };
  // Has to run after the last look, when carried_tags and chosen_groups are complete, and before
  // the first visit, since tags and groups precede connections in the payload. The envelope start
  // must be in out before the sealer gets any text.
  const auto ready = [&] {
    if (as_json_string) {
      out += '"';
      append_inside_string(out, before_data);
    } else {
      out += before_data;
    }
    std::string head = R"({"tags":[)";
    bool first = true;
    // Walking the saved tags rather than carried_tags keeps the list's order and leaves out ids
    // that no saved tag has.
    for (const auto& t : tags) {
      if (carried_tags.count(t.id) == 0) continue;
      if (!std::exchange(first, false)) head += ',';
      head += json::write(tag_entry(t));
    }
    head += R"(],"groups":[)";
    first = true;
    for (const auto& g : groups) {
      if (chosen_groups.count(g.id) == 0) continue;
      if (!std::exchange(first, false)) head += ',';
      head += json::write(group_entry(g));
    }
    head += R"(],"connections":[)";
    sealer->add(head);
  };
  bool first_connection = true;
  const auto visit = [&](const Connection& c) {
    if (!chosen(c.id, c.group_id)) return;
    if (!std::exchange(first_connection, false)) sealer->add(",");
    seal(json::write(connection_entry(c)));
  };
  connections_.each_for_secret_use(look, ready, visit);
  sealer->add("]}");
  sealer->finish();
  if (as_json_string) {
    append_inside_string(out, after_data);
    out += '"';
  } else {
    out += after_data;
  }
}

std::string TransferService::export_encrypted(const ExportScope& scope, std::string_view password) {
  std::string out;
  write_export(scope, password, out, false);
  return out;
}

std::string TransferService::export_encrypted_answer(const ExportScope& scope, std::string_view password) {
  std::string out;
  write_export(scope, password, out, true);
  return out;
}

// An unreadable file gives ENC_005 and a failed decryption ENC_002, both before anything is saved.
// During the merge, an AppError from insert_tag(), update() or check_new(), or one reported in a
// create_groups() outcome, becomes a warning and the import goes on. Other errors, such as one
// from create_all(), leave the function and no summary is returned.
ConnectionImportSummary TransferService::import_encrypted(std::string_view envelope_json, std::string_view password,
                                                          ImportConflictStrategy strategy) {
  static constexpr const char* kLogNames[] = {"Skip", "Overwrite", "KeepBoth"};
  support::log::Span span("import_encrypted", "quorvelin::services::connections",
                          {{"strategy", kLogNames[static_cast<std::size_t>(strategy)]}});
  ExportEnvelope env;
  try {
    env = read_envelope(envelope_json);
  } catch (const json::JsonError&) {
    damaged("malformed export file");
  }
  if (env.version > 1) damaged("export file is from a newer version");
  const auto salt = base64_decode_strict(env.encryption.salt);
  if (!salt) damaged("Salt base64 decode failed");
  const auto iv = base64_decode_strict(env.encryption.iv);
  if (!iv) damaged("IV base64 decode failed");
  const auto data = base64_decode_strict(env.data);
  if (!data) damaged("Data base64 decode failed");
  if (iv->size() != 12) {
    throw AppError(ErrorCode::ENC_005, "IV must be 12 bytes, got " + std::to_string(iv->size()));
  }
  Bytes key = pbkdf2_sha256(password, *salt, kExportIterations);
  auto plain = aes_gcm_decrypt(key, *iv, *data);
  wipe(key);
  // A wrong key fails the AES-GCM authentication check just as altered data does, so one message
  // has to cover both.
  if (!plain) throw AppError(ErrorCode::ENC_002, "wrong password or corrupted data");
  const domain::SecretString plaintext(std::move(*plain));
  if (!valid_utf8(plaintext.view())) throw AppError(ErrorCode::ENC_002, "decrypted payload is not valid UTF-8");
  ImportPayload payload;
  try {
    payload = read_payload(plaintext.str());
  } catch (const json::JsonError&) {
    damaged("export payload is corrupted");
  }

  ConnectionImportSummary summary;
  // Tags, matched to saved tags by label without regard to letter case.
  std::unordered_map<std::string, std::string> label_index;
  // When saved labels differ only in case, the later one listed wins: of "Prod" and "prod",
  // list_tags() gives "prod" last, and a file tag "PROD" maps to it.
  for (const auto& t : tags_.list_tags()) label_index[unicode_lower(t.label)] = t.id;
  std::unordered_map<std::string, std::string> tag_map;
  for (const auto& t : payload.tags) {
    const std::string key_label = unicode_lower(t.label);
    if (auto it = label_index.find(key_label); it != label_index.end()) {
      tag_map[t.id] = it->second;
      continue;
    }
    try {
      const auto created = tags_.insert_tag(t.label, t.color);
      // New tags join the index too, so "Ops" and "OPS" in one file become one tag, counted once.
      // A tag that fails gets no tag_map entry, and connections lose it.
      label_index[key_label] = created.id;
      tag_map[t.id] = created.id;
      ++summary.tags_imported;
    } catch (const AppError& e) {
      summary.warnings.push_back("Failed to create tag \"" + t.label + "\": " + e.message());
    }
  }

  // Groups, parents before children.
  const auto saved_groups = connections_.list_groups();
  std::unordered_map<std::string, const FileGroup*> file_index;
  for (const auto& g : payload.groups) file_index[g.id] = &g;
  std::vector<const FileGroup*> ordered;
  std::unordered_set<std::string> visited;
  // Up the parent chain to the first group already placed, then back down:
  // a chain of any length costs no stack, and a cycle ends at its first repeat.
  std::vector<const FileGroup*> chain;
  for (const auto& g : payload.groups) {
    // With C under B, B under A and C first in the file, the chain is C, B, A and is added as A,
    // B, C; the later turns for B and A add nothing. If X and Y name each other as parent, the
    // walk from X places Y, then X. Y finds its parent unmapped and goes to the top level, with X
    // under it.
    for (const FileGroup* at = &g; at != nullptr && visited.insert(at->id).second;) {
      chain.push_back(at);
      auto parent = at->parent_id ? file_index.find(*at->parent_id) : file_index.end();
      at = parent != file_index.end() ? parent->second : nullptr;
    }
    ordered.insert(ordered.end(), chain.rbegin(), chain.rend());
    chain.clear();
  }
  // Saved groups by parent and name; the first in the saved order is reused.
  std::map<std::pair<std::optional<std::string>, std::string>, std::string> saved_index;
  for (const auto& s : saved_groups) saved_index.emplace(std::make_pair(s.parent_id, s.name), s.id);
  // A file group whose parent is new can reuse nothing: saved groups hang only
  // under saved groups. The rest are made in one batch.
  std::unordered_map<std::string, std::string> group_map;
  std::unordered_map<std::string, std::size_t> entry_of;
  std::vector<ConnectionService::NewGroup> batch;
  std::vector<const FileGroup*> batch_files;
  for (const FileGroup* g : ordered) {
    ConnectionService::NewGroup entry;
    // A parent about to be made has no saved id yet, so it is named by its batch index; a reused
    // one is named by its saved id. A parent that is not in the file matches neither, and the
    // group goes to the top level.
    if (g->parent_id) {
      if (auto it = entry_of.find(*g->parent_id); it != entry_of.end()) {
        entry.parent_entry = it->second;
      } else if (auto saved = group_map.find(*g->parent_id); saved != group_map.end()) {
        entry.form.parent_id = saved->second;
      }
    }
    if (!entry.parent_entry) {
      // With "Prod" saved at the top and "Web" under it, the file's Prod maps to the saved one,
      // and Web is then looked up under that id and reused as well.
      if (auto reuse = saved_index.find({entry.form.parent_id, g->name}); reuse != saved_index.end()) {
        group_map[g->id] = reuse->second;
        continue;
      }
    }
    entry.form.name = g->name;
    entry.form.description = g->description;
    entry.form.color = g->color;
    entry.form.icon = g->icon;
    entry.form.order = g->order;
    entry_of[g->id] = batch.size();
    batch.push_back(std::move(entry));
    batch_files.push_back(g);
  }
  const auto outcomes = connections_.create_groups(batch);
  // Outcomes answer the batch by position, and batch_files grew in step with it, which leads back
  // to the file's group. A group that failed gets no group_map entry, so its connections arrive
  // ungrouped.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].created) {
      group_map[batch_files[i]->id] = outcomes[i].created->id;
      ++summary.groups_created;
    } else if (outcomes[i].error) {
      summary.warnings.push_back("Failed to create group \"" + batch_files[i]->name + "\": " +
                                 outcomes[i].error->message());
    }
  }

  // Connections.
  const auto saved = connections_.list();
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, const Connection*> name_index;
  // names holds every name taken, later including those this import adds; name_index covers saved
  // connections only. Its pointers lead into saved, which must stay unchanged while they are used.
  // Of saved connections sharing a name, the last listed is the one overwritten.
  for (const auto& c : saved) {
    names.insert(c.name);
    name_index[c.name] = &c;
  }
  std::vector<ConnectionFormData> fresh;
  for (const Json& element : payload.connections) {
    auto form = read_connection_entry(element);
    if (!form) {
      summary.warnings.push_back("Skipped invalid connection (missing required fields)");
      ++summary.connections_skipped;
      continue;
    }
    if (form->group_id) {
      const auto it = group_map.find(*form->group_id);
      form->group_id = it == group_map.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // Ids without a tag_map entry are dropped. If none is left, the form carries an empty list,
    // not an absent one.
    if (form->tags) {
      std::vector<std::string> mapped;
      for (const auto& id : *form->tags) {
        if (auto it = tag_map.find(id); it != tag_map.end()) mapped.push_back(it->second);
      }
      form->tags = std::move(mapped);
    }
    const std::string file_name = form->name;
    bool overwrite = false;
    if (names.count(file_name) > 0) {
      if (strategy == ImportConflictStrategy::Skip) {
        ++summary.connections_skipped;
        continue;
      }
      if (strategy == ImportConflictStrategy::Overwrite) {
        // A name taken only by an earlier entry of this file has no saved connection behind it, so
        // the entry is added as new under the same name.
        overwrite = name_index.count(file_name) > 0;
      } else {
        // With "db" and "db (1)" taken, this settles on "db (2)". That name is added to names once
        // the form passes its check, so another "db" in the file becomes "db (3)".
        for (std::uint64_t n = 1;; ++n) {
          std::string candidate = file_name + " (" + std::to_string(n) + ")";
          if (names.count(candidate) == 0) {
            form->name = std::move(candidate);
            break;
          }
        }
      }
    }
    if (overwrite) {
      const Connection& target = *name_index.at(file_name);
      // Overwriting never lifts a guard: the saved connection stays read-only even
      // when the file's copy (or an older file without the flag) is writable.
      form->read_only = target.read_only || form->read_only.value_or(false);
      try {
        connections_.update(target.id, *form, /*keep_place=*/true);
        ++summary.connections_overwritten;
      } catch (const AppError& e) {
        summary.warnings.push_back("Failed to overwrite \"" + file_name + "\": " + e.message());
        ++summary.connections_skipped;
      }
      continue;
    }
    try {
      // create_all() keeps all of its connections or none, so each form is checked beforehand and
      // a refused one costs only itself. It also never reaches names.insert(), so it reserves no
      // name.
      connections_.check_new(*form);
    } catch (const AppError& e) {
      summary.warnings.push_back("Failed to import \"" + file_name + "\": " + e.message());
      ++summary.connections_skipped;
      continue;
    }
    names.insert(form->name);
    fresh.push_back(std::move(*form));
  }
  // The new connections are written together: one commit for the whole file, and a
  // store failure part-way keeps none of them.
  summary.connections_imported += static_cast<std::uint32_t>(connections_.create_all(fresh).size());
  return summary;
}

}  // namespace quorvelin::services::connections
