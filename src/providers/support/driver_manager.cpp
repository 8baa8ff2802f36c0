#include "providers/support/driver_manager.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::driver_manager {

namespace fs = std::filesystem;
using domain::DatabaseType;

namespace {

constexpr std::uint32_t kSupportedMajors[] = {19, 11, 23};

// Unicode white space at either end (the ASCII set, NEL, NBSP and the
// U+2000 block separators are what trimming users' text meets in practice).
std::string trim_unicode(std::string_view s) {
  auto space_at_start = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = t[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3 && c == 0xE2) {
      unsigned char c1 = t[1], c2 = t[2];
      if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c1 == 0x81 && c2 == 0x9F) return 3;
    }
    if (t.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(t[1]) == 0x80 && static_cast<unsigned char>(t[2]) == 0x80) return 3;
    if (t.size() >= 3 && c == 0xE1 && static_cast<unsigned char>(t[1]) == 0x9A && static_cast<unsigned char>(t[2]) == 0x80) return 3;
    return 0;
  };
  auto space_at_end = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      if (space_at_start(t.substr(t.size() - n)) == n) return n;
    }
    return 0;
  };
  while (auto n = space_at_start(s)) s.remove_prefix(n);
  while (auto n = space_at_end(s)) s.remove_suffix(n);
  return std::string(s);
}

const domain::Json* options_of(const domain::ConnectionConfig& c) { return c.options ? &*c.options : nullptr; }

const domain::Json* option(const domain::Json* options, const char* key) {
  if (!options || !options->is_object()) return nullptr;
  auto it = options->find(key);
  return it == options->end() ? nullptr : &*it;
}

bool supported(std::uint64_t major) {
  for (auto m : kSupportedMajors)
    if (m == major) return true;
  return false;
}

}  // namespace

std::string_view driver_source_name(DriverSource s) {
  switch (s) {
    case DriverSource::ManagedSlot: return "managedSlot";
    case DriverSource::UserSupplied: return "userSupplied";
    case DriverSource::Environment: return "environment";
  }
  return "managedSlot";
}

std::uint32_t oracle_client_major(const domain::Json* options) {
  const auto* v = option(options, "oracleInstantClientMajor");
  if (!v) return 23;
  std::optional<std::uint64_t> value;
  if (v->is_number_unsigned()) {
    value = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) value = static_cast<std::uint64_t>(i);
  } else if (v->is_string()) {
    std::string t = trim_unicode(v->get<std::string>());
    std::string_view d = t;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    if (!d.empty() && d.size() <= 10) {
      std::uint64_t n = 0;
      bool ok = true;
      for (char c : d) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) value = n;
    }
  }
  if (!value || *value > 0xFFFFFFFFull || !supported(*value)) return 23;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::string> oracle_instant_client_dir(const domain::Json* options) {
  const auto* v = option(options, "oracleInstantClientDir");
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trim_unicode(v->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

bool oracle_allow_legacy_auth(const domain::Json* options) {
  const auto* v = option(options, "oracleAllowLegacyAuth");
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return false;
  auto t = trim_unicode(v->get<std::string>());
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t == "true";
}

std::uint32_t oracle_client_major(const domain::ConnectionConfig& c) { return oracle_client_major(options_of(c)); }
std::optional<std::string> oracle_instant_client_dir(const domain::ConnectionConfig& c) {
  return oracle_instant_client_dir(options_of(c));
}
bool oracle_allow_legacy_auth(const domain::ConnectionConfig& c) { return oracle_allow_legacy_auth(options_of(c)); }

DriverRequirement oracle_requirement(std::int32_t major) {
  DriverRequirement r;
  r.namespace_name = "oracle-instantclient";
  r.env_vars = {"ORACLE_HOME", "LD_LIBRARY_PATH", "PATH"};
  r.library_files = {"libclntsh.so"};
  r.major = major;
  r.clear_quarantine = false;  // no quarantine attribute on Linux
  r.search_environment = major == 23;
  return r;
}

std::optional<DriverRequirement> requirement_for_type(DatabaseType type) {
  if (type == DatabaseType::Oracle) return oracle_requirement(23);
  return std::nullopt;
}

std::optional<DriverRequirement> driver_requirement(DatabaseType type, std::int32_t major) {
  if (type == DatabaseType::Oracle) {
    if (major < 0 || !supported(static_cast<std::uint64_t>(major))) return std::nullopt;
    return oracle_requirement(major);
  }
  return requirement_for_type(type);
}

bool dir_has_library(const fs::path& dir, const DriverRequirement& r) {
  for (const auto& name : r.library_files) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec)) return true;  // follows symbolic links
  }
  return false;
}

std::optional<fs::path> library_in_dir(const fs::path& dir, const DriverRequirement& r) {
  // The system calls would stop at a NUL and look somewhere else.
  if (dir.native().find('\0') != std::string::npos) return std::nullopt;
  if (dir_has_library(dir, r)) return dir;
  if (dir_has_library(dir / "lib", r)) return dir / "lib";
  return std::nullopt;
}

fs::path managed_slot_dir(const fs::path& app_data_dir, const DriverRequirement& r) {
  return app_data_dir / "tools" / fmt::format("{}-{}", r.namespace_name, r.major);
}

std::vector<fs::path> loader_config_dirs(const fs::path& conf_file) {
  std::vector<fs::path> out;
  std::set<fs::path> seen_files;
  std::function<void(const fs::path&, int)> read = [&](const fs::path& file, int depth) {
    if (depth > 8 || !seen_files.insert(file).second) return;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      auto t = trim_unicode(line);
      if (t.empty()) continue;
      if (t.rfind("include", 0) == 0 && t.size() > 7 && (t[7] == ' ' || t[7] == '\t')) {
        std::string pattern = trim_unicode(t.substr(8));
        fs::path p(pattern);
        if (p.is_relative()) p = file.parent_path() / p;
        // Only the "dir/*.conf" form is used on Debian systems.
        auto dir = p.parent_path();
        auto leaf = p.filename().string();
        std::error_code ec;
        std::vector<fs::path> files;
        if (leaf.size() >= 1 && leaf[0] == '*') {
          std::string suffix = leaf.substr(1);
          for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            auto name = it->path().filename().string();
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
              files.push_back(it->path());
          }
          std::sort(files.begin(), files.end());
        } else {
          files.push_back(p);
        }
        for (auto& f : files) read(f, depth + 1);
        continue;
      }
      fs::path dir(t);
      if (dir.is_absolute()) out.push_back(dir);
    }
  };
  read(conf_file, 0);
  return out;
}

SearchEnvironment SearchEnvironment::system() {
  SearchEnvironment env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  env.usual_locations = loader_config_dirs("/etc/ld.so.conf");
  for (const char* base : {"/opt/oracle", "/usr/lib/oracle"}) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (name.rfind("instantclient", 0) == 0) found.push_back(it->path());
      else if (fs::is_directory(it->path() / "client64" / "lib", ec)) found.push_back(it->path() / "client64" / "lib");
    }
    std::sort(found.begin(), found.end());
    env.usual_locations.insert(env.usual_locations.end(), found.begin(), found.end());
  }
  return env;
}

std::optional<LocatedDriver> locate_driver_library(const fs::path& app_data_dir, const DriverRequirement& r,
                                                   const std::optional<std::string>& user_dir,
                                                   const SearchEnvironment& env) {
  if (user_dir) {
    if (auto dir = library_in_dir(*user_dir, r)) return LocatedDriver{*dir, DriverSource::UserSupplied};
    std::string files;
    for (const auto& f : r.library_files) files += (files.empty() ? "" : ", ") + f;
    throw lib::AppError(lib::ErrorCode::DRIVER_001,
                        fmt::format("No {} driver library ({}) was found in {} (or its `lib` subdirectory). Point "
                                    "this connection at the directory holding that library.",
                                    r.namespace_name, files, *user_dir))
        .with_context("driver_namespace", r.namespace_name)
        .with_context("user_driver_dir", *user_dir);
  }
  if (auto dir = library_in_dir(managed_slot_dir(app_data_dir, r), r)) {
    return LocatedDriver{*dir, DriverSource::ManagedSlot};
  }
  if (!r.search_environment) return std::nullopt;
  for (const auto& name : r.env_vars) {
    auto value = env.getenv ? env.getenv(name) : std::nullopt;
    if (!value) continue;
    std::string_view rest = *value;
    for (;;) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      fs::path dir(std::string{entry});
      if (!entry.empty() && dir.is_absolute()) {
        if (auto found = library_in_dir(dir, r)) return LocatedDriver{*found, DriverSource::Environment};
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : env.usual_locations) {
    if (!dir.is_absolute()) continue;
    if (auto found = library_in_dir(dir, r)) return LocatedDriver{*found, DriverSource::Environment};
  }
  return std::nullopt;
}

}  // namespace quorvelin::providers::driver_manager
