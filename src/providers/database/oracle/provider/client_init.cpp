#include "providers/database/oracle/provider/client_init.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "providers/database/oracle/client/process_context.h"

namespace quorvelin::providers::oracle::blocking_conn {

namespace fs = std::filesystem;
using lib::AppError;
using lib::ErrorCode;

namespace {

std::mutex& init_lock() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& loaded_dir() {
  static std::optional<std::string> d;
  return d;
}

bool is_blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

std::string sqlnet_contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_sqlnet(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    throw AppError(ErrorCode::CONN_001,
                   fmt::format("Failed to create Oracle TNS admin directory {}: {}", dir.string(), ec.message()));
  }
  fs::path file = dir / "sqlnet.ora";
  if (sqlnet_contents(file) == kSqlnetOra) return;
  // Written beside and renamed over, so a reader never sees half a file.
  fs::path tmp = dir / "sqlnet.ora.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << kSqlnetOra;
    out.flush();
    if (!out) {
      std::error_code rm;
      fs::remove(tmp, rm);
      throw AppError(ErrorCode::CONN_001,
                     fmt::format("Failed to write Oracle sqlnet.ora at {}: {}", file.string(), "write failed"));
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code rm;
    fs::remove(tmp, rm);
    throw AppError(ErrorCode::CONN_001,
                   fmt::format("Failed to write Oracle sqlnet.ora at {}: {}", file.string(), ec.message()));
  }
}

}  // namespace

std::optional<std::string> oracle_error_code(std::string_view error) {
  for (std::string_view prefix : {std::string_view("ORA-"), std::string_view("DPI-")}) {
    auto at = error.find(prefix);
    if (at == std::string_view::npos) continue;
    std::size_t end = at + prefix.size();
    while (end < error.size() && error[end] >= '0' && error[end] <= '9') ++end;
    if (end > at + prefix.size()) return std::string(error.substr(at, end - at));
  }
  return std::nullopt;
}

std::optional<std::string> legacy_auth_hint(std::string_view error) {
  auto has = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
  auto code_suffix = [&] {
    auto code = oracle_error_code(error);
    return code ? fmt::format(" ({})", *code) : std::string();
  };
  if (has("ORA-28040") || has("ORA-28041")) {
    std::string lead =
        has("ORA-28040")
            ? "This Oracle Instant Client version can't authenticate to this server version (a client↔server "
              "auth-protocol mismatch)."
            : "This Oracle Instant Client version can't authenticate to this server version (usually a "
              "client↔server auth-protocol/version mismatch).";
    return fmt::format(
               "{} This is decided by the logon-protocol policy on each side and by the account's stored password "
               "verifier - a server being older does not on its own cause it. On the connection form, choose an "
               "older Instant Client: 19c for servers 11.2–18c, or 11.2 for 10g/11g. Quorvelin bundles only the "
               "23ai client, so for those two you install the client from Oracle and point this connection at its "
               "folder (Oracle publishes no 19c client for Apple Silicon Macs - there 23ai is the only one). "
               "Changing it needs a RESTART to take effect (one client per session). For an older server you can "
               "also tick \"Allow legacy Oracle authentication\" on the connection form - it is OFF by default, "
               "also needs a restart, and it weakens authentication for every Oracle connection in the session. If "
               "neither helps, the server's auth policy (SQLNET.ALLOWED_LOGON_VERSION_SERVER) or the account's "
               "password verifier may need a DBA change.",
               lead) +
           code_suffix();
  }
  if (has("DPI-1047")) {
    if (has("libaio")) {
      return std::string("Couldn't load the Oracle Instant Client library: on Linux the Instant Client needs libaio. "
                         "Install the system package (libaio1 on older Debian/Ubuntu, libaio1t64 on Ubuntu 24.04+, "
                         "libaio on RHEL/Fedora).") +
             code_suffix();
    }
    return fmt::format(
        "Couldn't load the Oracle Client library ({}). On Windows this is often a missing Visual C++ redistributable "
        "or a wrong-architecture (32- vs 64-bit) client.",
        error);
  }
  return std::nullopt;
}

AppError map_oracle_error(ErrorCode code, std::string_view prefix, std::string_view error) {
  if (code == ErrorCode::CONN_001) {
    if (auto hint = legacy_auth_hint(error)) {
      bool e40 = error.find("ORA-28040") != std::string_view::npos;
      bool e41 = error.find("ORA-28041") != std::string_view::npos;
      if (e40 || e41) {
        return AppError(ErrorCode::CONN_015, *hint)
            .with_context("oracle_error", std::string(error))
            .with_context("ora_code", e40 ? "28040" : "28041");
      }
      return AppError(ErrorCode::CONN_001, *hint).with_context("oracle_error", std::string(error));
    }
  }
  return AppError(code, fmt::format("{}: {}", prefix, error));
}

bool has_network_config(const fs::path& dir) {
  std::error_code ec;
  for (const char* name : {"sqlnet.ora", "tnsnames.ora", "cwallet.sso"}) {
    if (fs::exists(fs::symlink_status(dir / "network" / "admin" / name, ec))) return true;
  }
  return false;
}

std::optional<std::uint32_t> client_major_from_path(const fs::path& path) {
  constexpr std::string_view kPrefix = "oracle-instantclient-";
  for (const auto& part : path) {
    std::string s = part.string();
    if (s.rfind(kPrefix, 0) != 0) continue;
    std::string_view rest = std::string_view(s).substr(kPrefix.size());
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) continue;
    std::uint64_t value = 0;
    bool ok = true;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    if (ok) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<AppError> check_client_major(std::optional<std::uint32_t> requested, const std::string& client_dir) {
  if (!requested) return std::nullopt;
  auto* ctx = oracle_client::context();
  if (!ctx) return std::nullopt;
  oracle_client::ClientVersion v;
  try {
    v = ctx->client_version();
  } catch (const oracle_client::ClientError&) {
    return std::nullopt;
  }
  if (v.version < 0) return std::nullopt;
  if (static_cast<std::uint32_t>(v.version) == *requested) return std::nullopt;
  return AppError(ErrorCode::CONN_001,
                  fmt::format("This connection selected Oracle Instant Client {}, but the client loaded from {} is "
                              "version {}. Install or select the {} client for this connection, or set the "
                              "connection to use {}. The Instant Client loads once per process, so Quorvelin must be "
                              "restarted before a different client directory can be loaded.",
                              *requested, client_dir, v.version, *requested, v.version))
      .with_context("requested_client_major", std::to_string(*requested))
      .with_context("loaded_client_major", std::to_string(v.version))
      .with_context("client_dir", client_dir)
      .with_context("loaded_client_version", fmt::format("{}.{}.{}.{}.{}", v.version, v.release, v.update,
                                                         v.port_release, v.port_update));
}

void ensure_client_initialized(const OracleConnectParams& params) {
  if (!params.client_lib_dir) {
    throw AppError(ErrorCode::CONN_001,
                   "Oracle Instant Client is not installed - download the driver on the connection form before "
                   "connecting");
  }
  const std::string& given = *params.client_lib_dir;
  std::error_code ec;
  fs::path canonical;
  if (given.find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    canonical = fs::canonical(given, ec);
  }
  if (ec) {
    throw AppError(ErrorCode::CONN_001,
                   fmt::format("Oracle Instant Client directory {} is unreadable: {}", given, ec.message()));
  }
  std::scoped_lock lock(init_lock());
  auto& loaded = loaded_dir();
  if (loaded) {
    if (fs::path(*loaded) == canonical) {
      if (auto e = check_client_major(params.client_major, *loaded)) throw *e;
      return;
    }
    auto loaded_major = client_major_from_path(*loaded);
    auto requested_major = client_major_from_path(canonical);
    std::string message =
        loaded_major && requested_major
            ? fmt::format("This session already loaded Oracle Instant Client {}. Restart Quorvelin to connect with {}.",
                          *loaded_major, *requested_major)
            : fmt::format("This session already loaded the Oracle Instant Client at {}. Restart Quorvelin to connect "
                          "with the client at {}.",
                          *loaded, canonical.string());
    throw AppError(ErrorCode::CONN_014, message)
        .with_context("loaded_client_dir", *loaded)
        .with_context("requested_client_dir", canonical.string());
  }
  std::optional<std::string> config_dir;
  if (params.allow_legacy_auth && params.client_config_dir) {
    const char* home = std::getenv("ORACLE_HOME");
    bool has_config = has_network_config(canonical) || (home != nullptr && has_network_config(home));
    const char* tns = std::getenv("TNS_ADMIN");
    bool tns_blocks = tns != nullptr && (!valid_utf8(tns) || !is_blank(tns));
    if (!tns_blocks && !has_config) {
      write_sqlnet(*params.client_config_dir);
      config_dir = params.client_config_dir;
    }
  }
  if (oracle_client::context_exists()) {
    throw AppError(ErrorCode::CONN_014,
                   fmt::format("Oracle Instant Client was already loaded elsewhere in this process. Restart Quorvelin "
                               "to connect with the client at {}.",
                               canonical.string()))
        .with_context("requested_client_dir", canonical.string());
  }
  if (config_dir && config_dir->find('\0') != std::string::npos) config_dir.reset();
  try {
    oracle_client::create_context(oracle_client::ContextParams{canonical.string(), config_dir});
  } catch (const oracle_client::ClientError& e) {
    std::string text = e.what();
    if (auto hint = legacy_auth_hint(text)) {
      throw AppError(ErrorCode::CONN_001, *hint).with_context("oracle_error", text);
    }
    throw AppError(ErrorCode::CONN_001, fmt::format("Failed to initialize the Oracle client library at {}: {}",
                                                    canonical.string(), text));
  }
  loaded = canonical.string();
  if (auto e = check_client_major(params.client_major, *loaded)) throw *e;
}

namespace testing {
void reset_client_state() {
  std::scoped_lock lock(init_lock());
  loaded_dir().reset();
  oracle_client::testing::reset_context();
}
}  // namespace testing

}  // namespace quorvelin::providers::oracle::blocking_conn
