// Cell readers of the Oracle catalogue: dictionary rows arrive as result pages,
// and a NULL reads as the empty text, as absent or as no number, never as an error.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/database/row_page.h"

namespace quorvelin::providers::oracle::schema {

std::string cell_text(const domain::RowView& row, std::size_t index);
std::optional<std::string> cell_optional_text(const domain::RowView& row, std::size_t index);
/// A JSON integer within signed 64 bits, or a decimal integer text (surrounding
/// white space allowed, optional sign).
std::optional<std::int64_t> cell_integer(const domain::RowView& row, std::size_t index);

}  // namespace quorvelin::providers::oracle::schema
