// Saved connections made through the headless driver, as the connection form
// makes them.
#pragma once

#include <string>

#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"

namespace quorvelin::testing {

/// Saves `data` (name, type, config, ...) and connects it; returns the id.
/// Throws std::runtime_error carrying the driver's answer when either step
/// fails.
std::string save_and_connect(HeadlessClient &driver, const Json &data);

/// The config of `database` on the test server, over TCP with TLS off.
Json postgres_config(PostgresServer &server, const std::string &database);

/// The config of `database` on the test MariaDB server, over TCP.
Json mariadb_config(MariadbServer &server, const std::string &database);

} // namespace quorvelin::testing
