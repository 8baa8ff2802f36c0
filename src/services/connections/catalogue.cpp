#include "services/connections/catalogue.h"

#include "base/crypto/credential_encryptor.h"
#include "base/store/storage.h"

namespace quorvelin::services::connections {

Catalogue make_catalogue(const std::shared_ptr<const lib::Storage>& storage, RuntimeHooks hooks) {
  auto connection = storage->connection();
  sqlite3* db = connection->lock().db();
  auto store = std::make_shared<repositories::CatalogueStore>(
      db, [connection] { return std::make_shared<lib::StoreConnection::Guard>(connection->lock()); });
  std::shared_ptr<const domain::SecretCipher> cipher = storage->cipher();

  Catalogue c;
  // Each service keeps the store view alive for as long as it lives.
  c.connections = std::shared_ptr<ConnectionService>(new ConnectionService(*store, cipher, std::move(hooks)),
                                                     [store](ConnectionService* p) { delete p; });
  c.tags = std::shared_ptr<TagService>(new TagService(*store), [store](TagService* p) { delete p; });
  c.transfer = std::shared_ptr<TransferService>(new TransferService(*c.connections, *c.tags),
                                                [conn = c.connections, tags = c.tags](TransferService* p) { delete p; });
  c.store = store;
  return c;
}

}  // namespace quorvelin::services::connections
