// The text the independent TDS clients (tsql, pytds) print for a value, in one
// common form, so our decoded values can be compared with what they read.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

#include "tds/column_data.h"

namespace quorvelin::testing {

inline std::string tds_text(const tds::ColumnData& v) {
  using K = tds::ColumnData::Kind;
  if (v.is_null()) return "NULL";
  switch (v.kind()) {
    case K::U8: return std::to_string(v.get<std::uint8_t>());
    case K::I16: return std::to_string(v.get<std::int16_t>());
    case K::I32: return std::to_string(v.get<std::int32_t>());
    case K::I64: return std::to_string(v.get<std::int64_t>());
    case K::F32: { char b[32]; std::snprintf(b, sizeof b, "%g", v.get<float>()); return b; }
    case K::F64: { char b[32]; std::snprintf(b, sizeof b, "%g", v.get<double>()); return b; }
    case K::Bit: return v.get<bool>() ? "true" : "false";
    case K::String: return v.get<std::string>();
    case K::Numeric: return v.get<tds::Numeric>().to_string();
    case K::Binary: {
      std::string out;
      for (auto b : v.get<tds::Bytes>()) { char h[3]; std::snprintf(h, sizeof h, "%02x", b); out += h; }
      return out;
    }
    case K::Guid: {
      std::string s = v.get<tds::Guid>().to_string();
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    }
    case K::Date: return v.get<tds::Date>().to_string();
    case K::DateTime: {
      // 1/300-second ticks, shown as the milliseconds SQL Server shows.
      const auto& d = v.get<tds::DateTime>();
      const long long ms = (static_cast<long long>(d.seconds_fragments) * 1000 + 150) / 300;
      return tds::Date{static_cast<std::uint32_t>(d.days + 693595)}.to_string() + " " +
             tds::Time{static_cast<std::uint64_t>(ms), 3}.to_string();
    }
    case K::DateTime2: {
      const auto& d = v.get<tds::DateTime2>();
      return d.date.to_string() + " " + d.time.to_string();
    }
    case K::Time: return v.get<tds::Time>().to_string();
    default: return v.debug();
  }
}

}  // namespace quorvelin::testing
