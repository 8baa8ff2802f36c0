/*
 * Builds small JSON reports about the running program and reads file sizes from the operating
 * system. install_location asks the kernel for the executable's path and hands the raw bytes to
 * install_location_for, which checks them as a path and converts them to valid UTF-8 for the JSON.
 * Failed system calls become AppError with the errno text.
 */
#include "services/app/app_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error/app_error.h"
#include "support/process_launch.h"

namespace quorvelin::services::app {

nlohmann::ordered_json app_info_json() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = std::string(kVersion);
  j["name"] = "app";
  j["description"] = "Quorvelin - A flexible database management desktop application";
  j["author"] = std::string(kAuthor);
  return j;
}

bool is_translocated(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == "AppTranslocation") return true;
  }
  return false;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length 0 marks bytes that cannot start a character: continuation bytes, C0, C1 and F5 to FF.
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                   : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      // The lead byte also limits the second: this rejects overlong forms (E0, F0), surrogates
      // (ED) and values above U+10FFFF (F4).
      if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) ||
          (b == 0xF4 && b1 > 0x8F))
        ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips one byte only, so a cut-off E2 82 gives two replacements.
      ++i;
    }
  }
  return out;
}

nlohmann::ordered_json install_location_for(const std::string& exe) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["exePath"] = lossy_utf8(exe);
  j["isTranslocated"] = is_translocated(std::filesystem::path(exe));
  j["linuxNeedsManualUpdate"] = false;
  return j;
}

nlohmann::ordered_json install_location() {
  std::vector<char> buffer(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      throw lib::AppError(lib::ErrorCode::SYS_009,
                          "Failed to resolve executable path: " + support::os_error_text(errno));
    }
    // readlink truncates silently, so a result that fills the buffer may be incomplete and is read
    // again at twice the size.
    if (static_cast<std::size_t>(n) < buffer.size()) return install_location_for(std::string(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::uint64_t file_size(const std::string& path) {
  // c_str() would end at the NUL, and stat would measure another file.
  if (path.find('\0') != std::string::npos) {
    throw lib::AppError(lib::ErrorCode::IMPORT_002,
                        "Failed to get file size: file name contained an unexpected NUL byte");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw lib::AppError(lib::ErrorCode::IMPORT_002, "Failed to get file size: " + support::os_error_text(errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quorvelin::services::app
