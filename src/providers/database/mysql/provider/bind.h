// Parameter binding: the caller's typed values as MySQL parameters, by kind alone
// or against the target column's descriptor (dates, times and date-times given as
// text; UUIDs for BINARY(16)), and the guard that keeps several statements out of
// the text protocol inside a transaction.
//
// Every failure happens before anything is sent. Pure functions; they throw
// lib::AppError.
#pragma once

#include <string_view>

#include "domain/database/param_value.h"
#include "domain/database/ports/query_port.h"
#include "providers/database/mysql/provider/statement.h"

namespace quorvelin::providers::mysql::query {

/// QUERY_001 "Multi-statement queries are not allowed on the text protocol inside
/// a transaction" for two or more statements; the splitter's own error unchanged.
void reject_multi_statement_in_transaction(std::string_view sql);

/// Appends one value; RES_002 for a kind MySQL cannot bind, VALID_001 for a
/// decimal that does not parse.
void bind_value(BoundParams& bound, const domain::ParamValue& value);
void bind_all_values(BoundParams& bound, const domain::ParamList& values);
/// SYS_009 when the lists differ in length; VALID_001 for text that does not
/// parse as the column's date, date-time or time.
void bind_params(BoundParams& bound, const domain::ParamList& values, const domain::ParamHints& hints);

}  // namespace quorvelin::providers::mysql::query
