// The Oracle logical dump: a few comment lines, then one frame per statement.
// A frame is "--@@ORA-STMT bytes=<n>\n", the statement's n bytes unescaped and
// one "\n"; nothing may stand between frames or after the last one. The reader
// trusts the byte count, never the content, so bodies may hold anything UTF-8.
//
// Pure apart from the output writer; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelin::providers::backup_restore::oracle_dump {

inline constexpr std::string_view kMarker = "--@@ORA-STMT bytes=";

/// The comment lines every dump begins with.
inline constexpr std::string_view kHeader =
    "-- Quorvelin Oracle logical dump\n"
    "-- Best-effort logical export: per-table SELECTs are NOT a consistent snapshot\n"
    "-- under concurrent writes. Objects are owner-qualified; restore recreates them in\n"
    "-- their own schemas (each target user must already exist). DDL auto-commits, so a\n"
    "-- failed restore is non-atomic.\n";

/// Where frames go. Every failure is BACKUP_001 "Failed to write backup file: {}".
class DumpOutput {
 public:
  virtual ~DumpOutput() = default;
  virtual void write(std::string_view bytes) = 0;
};

/// Writes one frame holding `statement`.
void write_frame(DumpOutput& out, std::string_view statement);

/// Every statement of a dump in order, or the text of why the bytes are not one
/// (the texts begin with "dump: "). No frame at all gives an empty list.
using ReadResult = std::variant<std::vector<std::string>, std::string>;
ReadResult read_frames(std::string_view file);

}  // namespace quorvelin::providers::backup_restore::oracle_dump
