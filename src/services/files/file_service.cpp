#include "services/files/file_service.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "domain/connections/database_type.h"
#include "base/error/app_error.h"
#include "services/app/app_info.h"
#include "support/process_launch.h"

namespace quorvelin::services::files {

using lib::AppError;
using lib::ErrorCode;

namespace {
bool exists(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}
}  // namespace

std::vector<std::string> existing_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (exists(p)) out.push_back(p);
  }
  return out;
}

void open_folder(const std::string& path) {
  if (!exists(path)) throw AppError(ErrorCode::EXPORT_001, "Path does not exist: " + path);
  try {
    support::launch_detached({"xdg-open", path});
  } catch (const support::LaunchError& e) {
    throw AppError(ErrorCode::EXPORT_001, std::string("Failed to open folder: ") + e.what());
  }
}

std::string file_uri(const std::string& absolute_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char ch : absolute_path) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '~' || ch == '/';
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 0xF]);
    }
  }
  return out;
}

void reveal_in_folder(const std::string& path) {
  if (!exists(path)) throw AppError(ErrorCode::BACKUP_006, "Path does not exist: " + path);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string parent = absolute.parent_path().string();
  if (parent.empty()) parent = "/";
  // The URI holds only unreserved characters, "/" and %XX, so it is safe inside
  // the quoted GVariant text.
  std::vector<std::string> show_items = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                         "--object-path", "/org/freedesktop/FileManager1", "--method",
                                         "org.freedesktop.FileManager1.ShowItems",
                                         "['" + file_uri(absolute.lexically_normal().string()) + "']", "''"};
  auto fallback = [parent](int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    try {
      support::launch_detached({"xdg-open", parent});
    } catch (const support::LaunchError&) {
    }
  };
  try {
    support::launch_detached(show_items, fallback);
    return;
  } catch (const support::LaunchError&) {
  }
  try {
    support::launch_detached({"xdg-open", parent});
  } catch (const support::LaunchError& e) {
    throw AppError(ErrorCode::BACKUP_001, std::string("Failed to show file in folder: ") + e.what());
  }
}

std::string path_extension(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == ".." || name.empty()) return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  if (app::lossy_utf8(ext) != ext) return {};
  return ext;
}

nlohmann::ordered_json detect_format(const std::string& database_type, const std::string& file_path) {
  using domain::DatabaseType;
  auto type = domain::parse_alias(database_type);
  if (!type) throw AppError(ErrorCode::VALID_001, "Unknown database type: " + database_type);
  struct stat st {};
  int err = file_path.find('\0') != std::string::npos ? EINVAL : 0;
  if (err == 0 && ::stat(file_path.c_str(), &st) != 0) err = errno;
  if (err != 0) throw AppError(ErrorCode::BACKUP_006, "File not found: " + support::os_error_text(err));
  // Only PostgreSQL and MongoDB dumps come as folders; a pipe or a device is no
  // dump at all, and reading one could wait for ever.
  const bool folder_dump = *type == DatabaseType::Postgresql || *type == DatabaseType::Mongodb ||
                           *type == DatabaseType::Cockroachdb;
  if (S_ISDIR(st.st_mode) && !folder_dump) {
    throw AppError(ErrorCode::VALID_005, "'" + file_path + "' is a folder; choose the backup file itself");
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    throw AppError(ErrorCode::VALID_005, "'" + file_path + "' is not a regular file");
  }
  auto ext = path_extension(file_path);
  std::string format = "unknown";
  switch (*type) {
    case DatabaseType::Postgresql:
      format = ext == "sql" ? "plain" : ext == "tar" ? "tar" : (ext == "backup" || ext == "dump") ? "custom" : "unknown";
      break;
    case DatabaseType::Cockroachdb: format = "crdb"; break;
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb: format = "sql"; break;
    case DatabaseType::Sqlite: format = ext == "sql" ? "sql" : "binary"; break;
    case DatabaseType::Mssql: format = ext == "bak" ? "bak" : "unknown"; break;
    case DatabaseType::Oracle: format = ext == "sql" ? "sql" : "unknown"; break;
    case DatabaseType::Redis: format = ext == "rdb" ? "rdb" : ext == "json" ? "json" : "unknown"; break;
    case DatabaseType::Mongodb: format = S_ISDIR(st.st_mode) ? "directory" : "archive"; break;
    default: break;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["format"] = format;
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  j["extension"] = ext;
  return j;
}

}  // namespace quorvelin::services::files
