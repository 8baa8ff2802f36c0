// Reading an import file into UTF-8 text: labels of the WHATWG Encoding
// Standard mapped onto ICU converters ("latin1" and "ascii" are windows-1252,
// as the standard says; "replacement" and "x-user-defined" by hand), a leading
// byte-order mark overriding the label and removed, malformed input replaced
// by U+FFFD or, in strict mode, refused.
//
// Pure functions over the file system; safe from any thread. Errors are
// lib::AppError IMPORT_002.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/utf8.h"

namespace quorvelin::services::imports {

/// The ICU converter name of a WHATWG label (ASCII case and surrounding
/// blanks ignored); "replacement" and "x-user-defined" name themselves.
std::optional<std::string> encoding_for_label(std::string_view label);

/// Decodes a file's bytes piece by piece under a label, with the rules of
/// decode_bytes: a piece may end inside a character.
class TextDecoder {
 public:
  /// IMPORT_002 "Unsupported encoding: {}" for a label no encoding has.
  TextDecoder(const std::optional<std::string>& label, bool strict);
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;
  /// Appends the text of the next piece to `out`; `last` for the final one.
  void decode(std::string_view bytes, bool last, std::string& out);
  /// The label is UTF-8: bytes pass as they are, unchecked.
  bool passes_bytes() const { return passthrough_; }

 private:
  struct Icu;
  void feed(std::string_view bytes, bool last, std::string& out);
  std::string label_;
  bool strict_;
  bool passthrough_ = false;
  std::string encoding_;
  bool started_ = false;
  bool replaced_ = false;
  std::string head_;
  std::unique_ptr<Icu> icu_;
};

/// The decoded text of a file read a piece at a time (non-strict), so that no
/// more than a piece of it is held. Errors are IMPORT_002 "Failed to read file: {}".
class FileText {
 public:
  FileText(const std::string& path, const std::optional<std::string>& label, std::size_t piece = 1 << 20);
  ~FileText();
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  /// Appends the next piece's text to `out`; false once the file has ended.
  bool next(std::string& out);

 private:
  TextDecoder decoder_;
  std::size_t piece_;
  int fd_ = -1;
  bool ended_ = false;
  std::string buffer_;
};

/// Decodes bytes under a label; the same rules as read_and_decode.
std::string decode_bytes(std::string bytes, const std::optional<std::string>& label, bool strict);

/// Reads the whole file and decodes it.
std::string read_and_decode(const std::string& path, const std::optional<std::string>& label, bool strict);

/// Strict read_and_decode, then the text must be UTF-8 unless `any_bytes` (an
/// engine that stores any bytes as text, reading a UTF-8 file).
std::string read_sql_file(const std::string& path, const std::optional<std::string>& label, bool any_bytes = false);

/// True when the text is well-formed UTF-8.
using support::json::is_valid_utf8;

}  // namespace quorvelin::services::imports
