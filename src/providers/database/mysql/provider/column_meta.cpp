/*
 * Turns the field description that Connector/C gives for a result column into a ColumnMeta: a
 * MySQL type name plus the ValueClass that decides how its cells may be read. One switch on the
 * wire type does the main work, and the helpers settle what that type leaves open: signedness for
 * integers, charset for strings and blobs, length for the size of a blob, and the format attribute
 * for JSON. Names are copied into strings, so the result does not point into the field, and no
 * state is kept between calls.
 */
#include "providers/database/mysql/provider/column_meta.h"

#include <mariadb_ctype.h>

#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

constexpr unsigned kBinaryCharset = 63;

bool has_json_format(const MYSQL_FIELD& field) {
  MARIADB_CONST_STRING attr{};
  // A non-zero return or a null string means the field carries no format name, which counts as not
  // JSON.
  if (mariadb_field_attr(&attr, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) != 0 || attr.str == nullptr) return false;
  return sql_text::ascii_lower(std::string_view(attr.str, attr.length)) == "json";
}

unsigned max_char_bytes(unsigned charset) {
  const MARIADB_CHARSET_INFO* info = mariadb_get_charset_by_nr(charset);
  // The result is used as a divisor in blob_name, so an unknown charset or a zero maximum falls
  // back to 1.
  return info == nullptr || info->char_maxlen == 0 ? 1 : info->char_maxlen;
}

std::string blob_name(const MYSQL_FIELD& field, bool binary) {
  // The field length is in bytes, while the TEXT limits are compared in characters. With 4 bytes
  // per character, 1020 gives 255 and TINYTEXT, and 262140 gives 65535 and TEXT; a binary length
  // is taken as it is.
  unsigned long long chars = field.length / (binary ? 1 : max_char_bytes(field.charsetnr));
  const char* size = chars <= 255 ? "TINY" : chars <= 65535 ? "" : chars <= 16777215 ? "MEDIUM" : "LONG";
  return std::string(size) + (binary ? "BLOB" : "TEXT");
}

std::string integer_name(const char* base, bool is_unsigned) {
  return is_unsigned ? std::string(base) + " UNSIGNED" : std::string(base);
}

}  // namespace

ColumnMeta column_meta(const MYSQL_FIELD& field) {
  ColumnMeta m;
  m.name = field.name == nullptr ? std::string() : std::string(field.name, field.name_length);
  m.field_type = field.type;
  m.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
  // Values above 6 cannot be a fraction of seconds and are stored as 0.
  m.decimals = field.decimals <= 6 ? field.decimals : 0;
  m.length = field.length;
  const auto text = [](const char* s, unsigned length) { return s == nullptr ? std::string() : std::string(s, length); };
  m.db = text(field.db, field.db_length);
  m.table = text(field.table, field.table_length);
  m.org_table = text(field.org_table, field.org_table_length);
  m.org_name = text(field.org_name, field.org_name_length);
  bool binary = field.charsetnr == kBinaryCharset;
  auto set = [&](std::string name, ValueClass cls) {
    m.type_name = std::move(name);
    m.value_class = cls;
  };
  ValueClass integer = m.is_unsigned ? ValueClass::UnsignedInt : ValueClass::SignedInt;
  switch (field.type) {
    case MYSQL_TYPE_NULL: set("NULL", ValueClass::Null); break;
    // TINYINT(1) is the usual form of a MySQL boolean, so a signed length of 1 is named BOOLEAN.
    // Its class stays an integer one, because the cell still arrives as a number.
    case MYSQL_TYPE_TINY:
      set(field.length == 1 && !m.is_unsigned ? "BOOLEAN" : integer_name("TINYINT", m.is_unsigned), integer);
      break;
    case MYSQL_TYPE_SHORT: set(integer_name("SMALLINT", m.is_unsigned), integer); break;
    case MYSQL_TYPE_INT24: set(integer_name("MEDIUMINT", m.is_unsigned), integer); break;
    case MYSQL_TYPE_LONG: set(integer_name("INT", m.is_unsigned), integer); break;
    case MYSQL_TYPE_LONGLONG: set(integer_name("BIGINT", m.is_unsigned), integer); break;
    case MYSQL_TYPE_FLOAT: set("FLOAT", ValueClass::Float); break;
    case MYSQL_TYPE_DOUBLE: set("DOUBLE", ValueClass::Float); break;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: set("DECIMAL", ValueClass::Decimal); break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: set("DATE", ValueClass::Date); break;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: set("TIME", ValueClass::Time); break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: set("DATETIME", ValueClass::Datetime); break;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: set("TIMESTAMP", ValueClass::Timestamp); break;
    case MYSQL_TYPE_YEAR: set("YEAR", ValueClass::Year); break;
    case MYSQL_TYPE_BIT: set("BIT", ValueClass::Bit); break;
    case MYSQL_TYPE_JSON: set("JSON", ValueClass::Json); break;
    case MYSQL_TYPE_GEOMETRY: set("GEOMETRY", ValueClass::Geometry); break;
    case MYSQL_TYPE_ENUM: set("ENUM", ValueClass::Text); break;
    case MYSQL_TYPE_SET: set("SET", ValueClass::Text); break;
    case MYSQL_TYPE_STRING:
      // The server sends ENUM and SET columns as plain strings and marks them by flag, so the
      // flags are tested before the charset.
      if (field.flags & ENUM_FLAG) {
        set("ENUM", ValueClass::Text);
      } else if (field.flags & SET_FLAG) {
        set("SET", ValueClass::Text);
      } else {
        set(binary ? "BINARY" : "CHAR", binary ? ValueClass::Bytes : ValueClass::Text);
      }
      break;
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      set(binary ? "VARBINARY" : "VARCHAR", binary ? ValueClass::Bytes : ValueClass::Text);
      break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // MariaDB stores JSON as a long text column, so the format attribute is what tells it from
      // ordinary text.
      if (!binary && has_json_format(field)) {
        set("JSON", ValueClass::Json);
      } else {
        set(blob_name(field, binary), binary ? ValueClass::Bytes : ValueClass::Text);
      }
      break;
    default: set("UNKNOWN", ValueClass::Other); break;
  }
  return m;
}

}  // namespace quorvelin::providers::mysql::helpers
