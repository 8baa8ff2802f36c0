// What the process says about itself: version, description, where it runs from,
// and the size of a file the user picked. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvelin::services::app {

inline constexpr std::string_view kVersion = QV_VERSION;
inline constexpr std::string_view kAuthor = "support@quorvelin.io";

/// {"version", "name", "description", "author"} in that order.
nlohmann::ordered_json app_info_json();

/// True when an ordinary component of `path` is exactly "AppTranslocation".
bool is_translocated(const std::filesystem::path& path);

/// {"exePath", "isTranslocated", "linuxNeedsManualUpdate"}. Throws AppError
/// SYS_009 "Failed to resolve executable path: {}".
nlohmann::ordered_json install_location();
/// The same, for a given executable path (the lossy text conversion included).
nlohmann::ordered_json install_location_for(const std::string& exe_path_bytes);

/// Size reported by stat (links followed). Throws AppError IMPORT_002
/// "Failed to get file size: {}"; a path with a NUL byte fails too.
std::uint64_t file_size(const std::string& path);

/// Bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvelin::services::app
