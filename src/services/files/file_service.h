// File commands: which paths exist, opening a folder or revealing a file in the
// desktop's file manager, and classifying a restore file by engine and extension.
//
// Paths are used as given (no "~" expansion, relative to the working directory).
// Thread-safe; child programs are independent of the application.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::services::files {

/// The given paths whose stat (links followed) succeeds, in order, duplicates kept.
std::vector<std::string> existing_paths(const std::vector<std::string>& paths);

/// Opens the folder with xdg-open and waits (a few seconds at most) for its answer.
/// Throws AppError EXPORT_001, saying why, when no file manager answered.
void open_folder(const std::string& path);

/// Shows the item selected in the file manager (org.freedesktop.FileManager1
/// ShowItems over the session bus); when that call fails, opens the parent
/// folder with xdg-open. Throws AppError BACKUP_006, or BACKUP_001 saying why
/// when neither answered.
void reveal_in_folder(const std::string& path);

/// The extension of the last component without the dot; nothing for ".hidden",
/// "." and ".."; empty for "name.". Not UTF-8: empty.
std::string path_extension(const std::string& path);

/// {"format", "size", "extension"}. Throws AppError VALID_001 / BACKUP_006.
nlohmann::ordered_json detect_format(const std::string& database_type, const std::string& file_path);

/// A file:// URI with every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::string& absolute_path);

}  // namespace quorvelin::services::files
