// The tag service: global labels with a colour in `connection_tags`. Connections
// refer to tags by id only; deleting a tag leaves those ids in place.
//
// Thread safety: any thread; each statement holds the store lock for itself.
// Errors: AppError SYS_003 with one message per operation, RES_001 on a missing
// read-back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/connections/connection_group.h"
#include "repositories/connections/catalogue_store.h"

namespace quorvelin::services::connections {

using domain::ConnectionTag;

class TagService {
 public:
  explicit TagService(repositories::CatalogueStore& store) : store_(store) {}

  std::vector<ConnectionTag> list_tags();
  std::optional<ConnectionTag> get_tag(const std::string& id);
  ConnectionTag insert_tag(const std::string& label, const std::string& color);
  ConnectionTag update_tag(const std::string& id, const std::string& label, const std::string& color);
  void delete_tag(const std::string& id);

 private:
  repositories::CatalogueStore& store_;
};

}  // namespace quorvelin::services::connections
