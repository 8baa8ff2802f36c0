#include "services/files/file_service.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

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

namespace {
// How long an opener may take to answer. An xdg-open still running then has started a
// program that is showing the folder (some of its ways run the file manager in the
// foreground), so it is left running and counted as an answer; a bus call still
// waiting for its reply is not one.
constexpr auto kOpenerAnswer = std::chrono::seconds(8);

struct OpenerAnswer {
  bool started = false;  // false: the program is not installed or could not start
  bool answered = false;
  int exit_code = -1;
  int launch_errno = 0;
  std::string launch_error;
};

// Runs a desktop opener in a session of its own with no standard streams (it must
// neither prompt nor die of a closed pipe when the file manager it starts writes
// there) and waits a bounded time for its exit status.
OpenerAnswer run_opener(const std::vector<std::string>& argv, bool running_answers) {
  OpenerAnswer out;
  support::LaunchRequest request;
  request.program = argv[0];
  request.arguments.assign(argv.begin() + 1, argv.end());
  request.in = request.out = request.err = support::ChildStream::null();
  request.group = support::ChildGroup::own_session;
  support::Child child;
  try {
    child = support::launch(request);
  } catch (const support::LaunchError& e) {
    out.launch_errno = e.error_number();
    out.launch_error = e.what();
    return out;
  }
  out.started = true;
  const auto deadline = std::chrono::steady_clock::now() + kOpenerAnswer;
  std::optional<int> status;
  while (!(status = child.try_wait())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int fd = child.exit_fd();
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!status && !running_answers) return out;  // killed and reaped as `child` goes
  if (!status) {
    // Still running: it keeps the folder shown; reaped in the background.
    const pid_t pid = child.release();
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    out.answered = true;
    return out;
  }
  out.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  out.answered = out.exit_code == 0;
  return out;
}

// Why xdg-open did not show `what`, in words (its documented exit codes).
std::string xdg_open_failure(const OpenerAnswer& a, const std::string& what) {
  std::string why;
  if (!a.started && a.launch_errno == ENOENT)
    why = "xdg-open, which opens folders in the desktop's file manager, is not installed";
  else if (!a.started) why = "xdg-open could not be started: " + a.launch_error;
  else if (a.exit_code == 3) why = "xdg-open found no file manager to open it with";
  else if (a.exit_code == 4) why = "the file manager xdg-open started could not open it";
  else if (a.exit_code == 2) why = "xdg-open could not find it";
  else why = "xdg-open ended with status " + std::to_string(a.exit_code);
  return "No file manager answered: " + why + ". " + what;
}
}  // namespace

void open_folder(const std::string& path) {
  if (!exists(path)) throw AppError(ErrorCode::EXPORT_001, "Path does not exist: " + path);
  const auto a = run_opener({"xdg-open", path}, true);
  if (!a.answered) throw AppError(ErrorCode::EXPORT_001, xdg_open_failure(a, "The folder is " + path));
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
  // The file manager's own answer first; xdg-open on the folder when no file manager
  // service answers on the session bus.
  if (run_opener(show_items, false).answered) return;
  const auto a = run_opener({"xdg-open", parent}, true);
  if (!a.answered) throw AppError(ErrorCode::BACKUP_001, xdg_open_failure(a, "The file is " + absolute.string()));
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
