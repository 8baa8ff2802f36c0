// One catalogue statement on a pool connection of its own, its parameters bound as
// text in order, every row read. The connection goes back to the pool afterwards
// (or is closed when it broke).
//
// Errors: MysqlException (the acquire failure or the statement's), thrown.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mysql/provider/client_source.h"
#include "providers/database/mysql/provider/mysql_error.h"
#include "providers/database/mysql/provider/structure.h"

namespace quorvelin::providers::mysql {

/// Test seam: an error to raise instead of sending the statement.
using StatementFault = std::function<std::optional<MysqlError>(std::string_view sql)>;

schema::CatalogueRows catalogue_fetch(ClientSource& source, std::string_view sql,
                                      const std::vector<std::string>& params, const StatementFault& fault = {});

}  // namespace quorvelin::providers::mysql
