// File paths given by a caller. The system reads a path up to its first NUL, so
// "victim.txt\0.csv" would name victim.txt: every path argument is refused here,
// where it is decoded, before any command can open, create or replace a file.
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "support/json/decode.h"

namespace quorvelin::support {

/// A path argument; decoding refuses a NUL inside it.
struct FilePath {
  std::string value;
};

/// `text`, or lib::AppError VALID_001 naming `field` when it holds a NUL.
const std::string& checked_path(const std::string& text, std::string_view field);

/// Opens a regular file for reading without ever blocking: a named pipe with no
/// writer would hold open(2) forever, and nothing could cancel it. Returns the
/// descriptor (blocking again, close-on-exec), or -1 with `error` set to the
/// system's text or "not a regular file".
int open_regular_for_read(const std::string& path, std::string& error);

}  // namespace quorvelin::support

namespace quorvelin::support::json {

template <>
struct Decode<support::FilePath> {
  static support::FilePath decode(const Node& node);
};

}  // namespace quorvelin::support::json
