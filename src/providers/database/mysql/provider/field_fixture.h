// Test fixture: a MYSQL_FIELD as Connector/C fills one in (name "c"), and a
// text-protocol cell, for the conversion tests of column types, cells and pages.
#pragma once

#include <mysql.h>

#include <cstring>
#include <string>
#include <utility>

#include "providers/database/mysql/provider/cells.h"

namespace quorvelin::providers::mysql::helpers {

inline MYSQL_FIELD field(enum_field_types type, unsigned flags = 0, unsigned long length = 11, unsigned charset = 45) {
  MYSQL_FIELD f;
  std::memset(&f, 0, sizeof f);
  f.name = const_cast<char*>("c");
  f.name_length = 1;
  f.type = type;
  f.flags = flags;
  f.length = length;
  f.charsetnr = charset;
  return f;
}

inline RawCell text(std::string s) {
  RawCell c;
  c.form = RawCell::Form::Bytes;
  c.bytes = std::move(s);
  return c;
}

}  // namespace quorvelin::providers::mysql::helpers
