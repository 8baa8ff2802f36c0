// Our Extended JSON v2 writer (canonical or relaxed, compact): libbson's own
// prints doubles with %.20g, the page wants JavaScript's shortest form. Pure.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "providers/database/mongodb/command/bson_value.h"

namespace quorvelin::providers::mongodb::ejson {

/// Extended JSON v2 of one value (canonical or relaxed), compact.
void write_value(const bson_iter_t& it, std::string& out, bool relaxed);
/// Relaxed Extended JSON that our import reads back to the same types: where
/// the relaxed form would read as another type (a whole Double, an Int64 that
/// fits 32 bits) the value says its type ("5.0", {"$numberLong": "5"}), at
/// every depth.
void write_typed_value(const bson_iter_t& it, std::string& out);
/// Whether an Int64 reads back as an Int32 when written as a bare number.
bool fits_int32(std::int64_t v);
std::string document(const BsonDocument& doc, bool relaxed);
std::string document(const bson_t* doc, bool relaxed);
/// A double as JavaScript's Number#toString writes it.
std::string js_number(double v);
void append_js_number(double v, std::string& out);
/// A JSON string literal of UTF-8 text.
void write_string(std::string_view s, std::string& out);

}  // namespace quorvelin::providers::mongodb::ejson
