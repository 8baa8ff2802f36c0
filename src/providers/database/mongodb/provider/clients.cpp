/*
 * Releases the driver handles held by the pool and session types, and opens sessions on a client
 * leased from the pool.
 */
#include "providers/database/mongodb/provider/clients.h"

namespace quorvelin::providers::mongodb {

ClientPool::~ClientPool() {
  mongoc_client_pool_destroy(pool_);
  mongoc_uri_destroy(uri_);
}

bool ClientPool::reads_from_primary() const {
  const mongoc_read_prefs_t* prefs = mongoc_uri_get_read_prefs_t(uri_);
  return prefs == nullptr || mongoc_read_prefs_get_mode(prefs) == MONGOC_READ_PRIMARY;
}

std::unique_ptr<Session> Session::start(std::shared_ptr<ClientPool> pool, bson_error_t& error) {
  std::unique_ptr<Session> s(new Session(std::move(pool)));
  s->session_ = mongoc_client_start_session(s->client(), nullptr, &error);
  if (!s->session_) return nullptr;
  return s;
}

// The session ends in this body, before lease_ is destroyed and pushes the client back for another
// thread.
Session::~Session() {
  if (session_) mongoc_client_session_destroy(session_);
}

}  // namespace quorvelin::providers::mongodb
