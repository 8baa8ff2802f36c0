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
std::string document(const BsonDocument& doc, bool relaxed);
std::string document(const bson_t* doc, bool relaxed);
/// A double as JavaScript's Number#toString writes it.
std::string js_number(double v);
void append_js_number(double v, std::string& out);
/// A JSON string literal of UTF-8 text.
void write_string(std::string_view s, std::string& out);

}  // namespace quorvelin::providers::mongodb::ejson
