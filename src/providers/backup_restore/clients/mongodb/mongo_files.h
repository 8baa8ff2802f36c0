// What the MongoDB restore needs to know of its input: whether a file is
// gzip-compressed, and which database a mongodump archive was taken from.
#pragma once

#include <optional>
#include <string>

namespace quorvelin::providers::backup_restore::mongo_files {

/// The first two bytes are 0x1f 0x8b; false for a file that cannot be read.
bool is_gzip_file(const std::string& path);

/// The first "db" of the archive's namespace documents, read from at most the
/// first 8192 (decompressed) bytes; none for anything malformed.
std::optional<std::string> archive_database(const std::string& path);

}  // namespace quorvelin::providers::backup_restore::mongo_files
