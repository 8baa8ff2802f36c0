// The catalogue's services built over the application's store handle: the
// connection service, the tag service and the export/import service, sharing one
// catalogue view of the store and the credential cipher.
//
// Thread safety: built once at start-up; the services are safe to share.
#pragma once

#include <memory>

#include "services/connections/connection_service.h"
#include "services/connections/tag_service.h"
#include "services/connections/transfer.h"

namespace quorvelin::lib {
class Storage;
}

namespace quorvelin::services::connections {

struct Catalogue {
  std::shared_ptr<ConnectionService> connections;
  std::shared_ptr<TagService> tags;
  std::shared_ptr<TransferService> transfer;
  /// The catalogue's view of the store, for the connection runtime.
  std::shared_ptr<repositories::CatalogueStore> store;
};

/// The services over the store handle; `hooks` connect them to the live side.
Catalogue make_catalogue(const std::shared_ptr<const lib::Storage>& storage, RuntimeHooks hooks = {});

}  // namespace quorvelin::services::connections
