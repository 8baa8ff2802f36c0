#include "services/connections/transfer.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "lib/app_error.h"
#include "services/connections/transfer_crypto.h"
#include "support/log/span.h"

namespace quorvelin::services::connections {

std::string unicode_lower(const std::string& text);  // transfer_lower.cpp

using domain::Json;
using domain::JsonDecodeError;
using domain::ObjectReader;
using lib::AppError;
using lib::ErrorCode;

namespace {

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
  if (c.notes) out["notes"] = *c.notes;
  return out;
}

[[noreturn]] void damaged(const char* message) { throw AppError(ErrorCode::ENC_005, message); }

ExportEncryption read_encryption(const Json& value) {
  static constexpr std::array<std::string_view, 5> kKeys = {"algorithm", "kdf", "iterations", "salt", "iv"};
  ExportEncryption e;
  std::array<bool, 5> seen{};
  ObjectReader(value, "struct ExportEncryption").for_each(kKeys, [&](std::size_t i, const Json& v) {
    seen[i] = true;
    switch (i) {
      case 0: e.algorithm = domain::read_string(v); break;
      case 1: e.kdf = domain::read_string(v); break;
      case 2: e.iterations = domain::read_u32(v); break;
      case 3: e.salt = domain::read_string(v); break;
      case 4: e.iv = domain::read_string(v); break;
    }
  });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) domain::fail_missing(kKeys[i]);
  }
  return e;
}

ExportEnvelope read_envelope(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kKeys = {"version", "exportedAt", "source", "encryption", "data"};
  return domain::decode_text(text, [](const Json& value) {
    ExportEnvelope env;
    std::array<bool, 5> seen{};
    ObjectReader(value, "struct ExportEnvelope").for_each(kKeys, [&](std::size_t i, const Json& v) {
      seen[i] = true;
      switch (i) {
        case 0: env.version = domain::read_u32(v); break;
        case 1: env.exported_at = domain::read_string(v); break;
        case 2: env.source = domain::read_string(v); break;
        case 3: env.encryption = read_encryption(v); break;
        case 4: env.data = domain::read_string(v); break;
      }
    });
    for (std::size_t i : {0, 3, 4}) {
      if (!seen[i]) domain::fail_missing(kKeys[i]);
    }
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

struct ImportPayload {
  std::vector<FileTag> tags;
  std::vector<FileGroup> groups;
  std::vector<Json> connections;
};

template <std::size_t N, typename F>
void read_required(const Json& value, const char* name, const std::array<std::string_view, N>& keys,
                   std::initializer_list<std::size_t> required, F&& on_member) {
  std::array<bool, N> seen{};
  ObjectReader(value, name).for_each(keys, [&](std::size_t i, const Json& v) {
    seen[i] = true;
    on_member(i, v);
  });
  for (std::size_t i : required) {
    if (!seen[i]) domain::fail_missing(keys[i]);
  }
}

ImportPayload read_payload(const std::string& text) {
  static constexpr std::array<std::string_view, 3> kKeys = {"tags", "groups", "connections"};
  static constexpr std::array<std::string_view, 3> kTagKeys = {"id", "label", "color"};
  static constexpr std::array<std::string_view, 7> kGroupKeys = {"id", "name", "description", "color", "icon", "parentId", "order"};
  return domain::decode_text(text, [](const Json& value) {
    ImportPayload p;
    read_required(value, "struct ImportPayload", kKeys, {2}, [&](std::size_t i, const Json& v) {
      if (!v.is_array()) domain::fail_type(v, "a sequence");
      for (const Json& element : v) {
        if (i == 2) {
          p.connections.push_back(element);
        } else if (i == 0) {
          FileTag t;
          read_required(element, "struct ExportedTag", kTagKeys, {0, 1, 2}, [&](std::size_t k, const Json& m) {
            (k == 0 ? t.id : k == 1 ? t.label : t.color) = domain::read_string(m);
          });
          p.tags.push_back(std::move(t));
        } else {
          FileGroup g;
          read_required(element, "struct ExportedGroup", kGroupKeys, {0, 1, 6}, [&](std::size_t k, const Json& m) {
            switch (k) {
              case 0: g.id = domain::read_string(m); break;
              case 1: g.name = domain::read_string(m); break;
              case 2: g.description = domain::read_opt_string(m); break;
              case 3: g.color = domain::read_opt_string(m); break;
              case 4: g.icon = domain::read_opt_string(m); break;
              case 5: g.parent_id = domain::read_opt_string(m); break;
              case 6: g.order = domain::read_i32(m); break;
            }
          });
          p.groups.push_back(std::move(g));
        }
      }
    });
    return p;
  });
}

// One connection element, read by itself; nullopt when unreadable or incomplete.
std::optional<ConnectionFormData> read_connection_entry(const Json& value) {
  static constexpr std::array<std::string_view, 9> kKeys = {"name", "type",     "config", "groupId", "tags",
                                                            "color", "icon",    "favorite", "notes"};
  try {
    ConnectionFormData f;
    std::array<bool, 3> have{};
    ObjectReader(value, "struct ExportedConnectionWire").for_each(kKeys, [&](std::size_t i, const Json& v) {
      if (v.is_null() && i != 7) return;
      switch (i) {
        case 0: f.name = domain::read_string(v); have[0] = true; break;
        case 1: f.type = domain::read_database_type(v); have[1] = true; break;
        case 2: f.config = domain::ConnectionConfig::from_json(v); have[2] = true; break;
        case 3: f.group_id = domain::read_string(v); break;
        case 4: f.tags = domain::read_string_list(v); break;
        case 5: f.color = domain::read_string(v); break;
        case 6: f.icon = domain::read_string(v); break;
        case 7: f.favorite = domain::read_bool(v); break;
        case 8: f.notes = domain::read_string(v); break;
      }
    });
    if (!have[0] || !have[1] || !have[2]) return std::nullopt;
    return f;
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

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

ExportScope ExportScope::from_json(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"type", "groupId", "connectionId"};
  ExportScope scope;
  if (value.is_array()) {
    if (value.empty()) throw JsonDecodeError("invalid length 0, expected adjacently tagged enum ExportScope");
    scope.type = static_cast<ExportScopeType>(domain::read_variant(value[0], kScopeNames, "ExportScope"));
    if (scope.type != ExportScopeType::All) {
      if (value.size() < 2) throw JsonDecodeError("invalid length 1, expected tuple variant with 2 elements");
      scope.id = domain::read_string(value[1]);
    }
    return scope;
  }
  std::optional<std::size_t> type;
  std::optional<Json> group_id, connection_id;
  ObjectReader(value, "internally tagged enum ExportScope").for_each(kKeys, [&](std::size_t i, const Json& v) {
    if (i == 0) {
      if (!v.is_string()) domain::fail_type(v, "a string");
      type = domain::read_variant(v, kScopeNames, "ExportScope");
    } else {
      (i == 1 ? group_id : connection_id) = v;  // read below, once the kind is known
    }
  });
  if (!type) domain::fail_missing("type");
  scope.type = static_cast<ExportScopeType>(*type);
  if (scope.type == ExportScopeType::Group) {
    if (!group_id) domain::fail_missing("groupId");
    scope.id = domain::read_string(*group_id);
  } else if (scope.type == ExportScopeType::Connection) {
    if (!connection_id) domain::fail_missing("connectionId");
    scope.id = domain::read_string(*connection_id);
  }
  return scope;
}

std::string_view ExportScope::type_name() const { return kScopeNames[static_cast<std::size_t>(type)]; }

ImportConflictStrategy read_import_strategy(const Json& value) {
  if (!value.is_string() && !value.is_object()) domain::fail_type(value, "enum ImportConflictStrategy");
  return static_cast<ImportConflictStrategy>(domain::read_variant(value, kStrategyNames, "ImportConflictStrategy"));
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
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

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

std::string TransferService::export_encrypted(const ExportScope& scope, std::string_view password) {
  support::log::Span span("export_encrypted", "quorvelin::services::connections", {{"scope", scope.type_name()}});
  // The file carries every secret of the selection in clear inside its encryption;
  // an empty password would protect nothing.
  if (password.empty()) {
    throw AppError(ErrorCode::VALID_002, "An export password is required: the file carries the connections' secrets");
  }
  const auto connections = connections_.list_for_secret_use();
  const auto groups = connections_.list_groups();
  const auto tags = tags_.list_tags();

  std::vector<const Connection*> chosen_connections;
  std::set<std::string> chosen_groups;
  if (scope.type == ExportScopeType::All) {
    for (const auto& c : connections) chosen_connections.push_back(&c);
    for (const auto& g : groups) chosen_groups.insert(g.id);
  } else if (scope.type == ExportScopeType::Group) {
    chosen_groups = collect_subtree_ids(scope.id, groups);
    for (const auto& c : connections) {
      if (c.group_id && chosen_groups.count(*c.group_id) > 0) chosen_connections.push_back(&c);
    }
  } else {
    for (const auto& c : connections) {
      if (c.id != scope.id) continue;
      chosen_connections.push_back(&c);
      std::map<std::string, const ConnectionGroup*> by_id;
      for (const auto& g : groups) by_id.emplace(g.id, &g);
      std::optional<std::string> current = c.group_id;
      while (current && chosen_groups.insert(*current).second && !groups.empty()) {
        const auto it = by_id.find(*current);
        if (it == by_id.end()) break;
        current = it->second->parent_id;
      }
      break;
    }
  }

  Json payload = Json::object();
  std::unordered_set<std::string> carried_tags;
  Json connection_list = Json::array();
  for (const Connection* c : chosen_connections) {
    connection_list.push_back(connection_entry(*c));
    if (c->tags) carried_tags.insert(c->tags->begin(), c->tags->end());
  }
  Json tag_list = Json::array();
  for (const auto& t : tags) {
    if (carried_tags.count(t.id) > 0) tag_list.push_back(tag_entry(t));
  }
  Json group_list = Json::array();
  for (const auto& g : groups) {
    if (chosen_groups.count(g.id) > 0) group_list.push_back(group_entry(g));
  }
  payload["tags"] = std::move(tag_list);
  payload["groups"] = std::move(group_list);
  payload["connections"] = std::move(connection_list);
  domain::SecretString text(domain::compact(payload));
  return write_envelope(encrypt_export(text.str(), password));
}

ConnectionImportSummary TransferService::import_encrypted(std::string_view envelope_json, std::string_view password,
                                                          ImportConflictStrategy strategy) {
  static constexpr const char* kLogNames[] = {"Skip", "Overwrite", "KeepBoth"};
  support::log::Span span("import_encrypted", "quorvelin::services::connections",
                          {{"strategy", kLogNames[static_cast<std::size_t>(strategy)]}});
  ExportEnvelope env;
  try {
    env = read_envelope(envelope_json);
  } catch (const JsonDecodeError&) {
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
  if (!plain) throw AppError(ErrorCode::ENC_002, "wrong password or corrupted data");
  const domain::SecretString plaintext(std::move(*plain));
  if (!valid_utf8(plaintext.view())) throw AppError(ErrorCode::ENC_002, "decrypted payload is not valid UTF-8");
  ImportPayload payload;
  try {
    payload = read_payload(plaintext.str());
  } catch (const JsonDecodeError&) {
    damaged("export payload is corrupted");
  }

  ConnectionImportSummary summary;
  // Tags, matched to saved tags by label without regard to letter case.
  std::unordered_map<std::string, std::string> label_index;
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
  const std::function<void(const FileGroup&)> visit = [&](const FileGroup& g) {
    if (!visited.insert(g.id).second) return;
    if (g.parent_id) {
      if (auto it = file_index.find(*g.parent_id); it != file_index.end()) visit(*it->second);
    }
    ordered.push_back(&g);
  };
  for (const auto& g : payload.groups) visit(g);
  std::unordered_map<std::string, std::string> group_map;
  for (const FileGroup* g : ordered) {
    std::optional<std::string> parent;
    if (g->parent_id) {
      if (auto it = group_map.find(*g->parent_id); it != group_map.end()) parent = it->second;
    }
    const auto reuse = std::find_if(saved_groups.begin(), saved_groups.end(),
                                    [&](const ConnectionGroup& s) { return s.name == g->name && s.parent_id == parent; });
    if (reuse != saved_groups.end()) {
      group_map[g->id] = reuse->id;
      continue;
    }
    GroupFormData form;
    form.name = g->name;
    form.description = g->description;
    form.parent_id = parent;
    form.color = g->color;
    form.icon = g->icon;
    form.order = g->order;
    try {
      group_map[g->id] = connections_.create_group(form).id;
      ++summary.groups_created;
    } catch (const AppError& e) {
      summary.warnings.push_back("Failed to create group \"" + g->name + "\": " + e.message());
    }
  }

  // Connections.
  const auto saved = connections_.list();
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, const Connection*> name_index;
  for (const auto& c : saved) {
    names.insert(c.name);
    name_index[c.name] = &c;
  }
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
        overwrite = name_index.count(file_name) > 0;
      } else {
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
      // The file carries no read-only flag; the saved connection's guard stays.
      form->read_only = target.read_only;
      try {
        connections_.update(target.id, *form);
        ++summary.connections_overwritten;
      } catch (const AppError& e) {
        summary.warnings.push_back("Failed to overwrite \"" + file_name + "\": " + e.message());
        ++summary.connections_skipped;
      }
      continue;
    }
    try {
      connections_.create(*form);
      ++summary.connections_imported;
      names.insert(form->name);
    } catch (const AppError& e) {
      summary.warnings.push_back("Failed to import \"" + file_name + "\": " + e.message());
      ++summary.connections_skipped;
    }
  }
  return summary;
}

}  // namespace quorvelin::services::connections
