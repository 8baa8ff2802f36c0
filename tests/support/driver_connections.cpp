/*
 * Saves and opens connections through the driver's commands, and builds the config objects for the
 * two test servers.
 */
#include "support/driver_connections.h"

#include <stdexcept>

namespace quorvelin::testing {

std::string save_and_connect(HeadlessClient &driver, const Json &data) {
  auto created = driver.call("connections_create", Json{{"data", data}});
  if (!created.ok)
    throw std::runtime_error("connections_create failed: " +
                             created.value.dump());
  // A result object without "id" gives an empty string here, not an exception.
  std::string id = created.value.value("id", "");
  // If connecting fails, the connection saved above stays saved: nothing here deletes it.
  auto connected = driver.call("connections_connect", Json{{"id", id}});
  if (!connected.ok)
    throw std::runtime_error("connections_connect failed: " +
                             connected.value.dump());
  return id;
}

Json postgres_config(PostgresServer &server, const std::string &database) {
  // The doubled braces matter: a list of pairs becomes an object, so "ssl" is {"mode": "disable"},
  // while single braces would make the array ["mode", "disable"].
  return Json{{"type", "postgresql"},
              {"host", server.host()},
              {"port", server.port()},
              {"database", database},
              {"auth",
               {{"type", "password"},
                {"username", server.user()},
                {"password", server.password()}}},
              {"ssl", {{"mode", "disable"}}}};
}

Json mariadb_config(MariadbServer &server, const std::string &database) {
  // Unlike the PostgreSQL config, this one has a fixed host and no "ssl" entry.
  return Json{{"type", "mariadb"},
              {"host", "127.0.0.1"},
              {"port", server.port()},
              {"database", database},
              {"auth",
               {{"type", "password"},
                {"username", server.user()},
                {"password", server.password()}}}};
}

} // namespace quorvelin::testing
