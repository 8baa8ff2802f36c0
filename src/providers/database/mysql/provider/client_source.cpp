#include "providers/database/mysql/provider/client_source.h"

#include "providers/database/mysql/provider/mysql_error.h"

namespace quorvelin::providers::mysql {

Lease::Lease(std::shared_ptr<ClientSource> source, std::unique_ptr<MysqlClient> client)
    : source_(std::move(source)), client_(std::move(client)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    source_ = std::move(other.source_);
    client_ = std::move(other.client_);
    close_ = other.close_;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (client_ && source_) source_->give_back(std::move(client_), close_ || client_->broken());
  client_.reset();
  source_.reset();
}

std::unique_ptr<MysqlClient> Lease::detach() {
  if (source_) source_->forget();
  source_.reset();
  return std::move(client_);
}

ClientSource::ClientSource(MysqlConnectOptions options, SourceOptions source_options)
    : options_(std::move(options)), source_options_(source_options) {}

ClientSource::~ClientSource() = default;

Lease ClientSource::acquire() {
  {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + source_options_.acquire_timeout;
    while (!closed_ && lent_ >= source_options_.max_connections) {
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && lent_ >= source_options_.max_connections) {
        throw_error(client_error(MysqlError::Kind::PoolTimeout, "timed out waiting for a free connection"));
      }
    }
    if (closed_) throw_error(client_error(MysqlError::Kind::ClosedPool, "the connection pool was closed"));
    ++lent_;
  }
  try {
    return Lease(shared_from_this(), MysqlClient::open(options_, source_options_.acquire_timeout));
  } catch (...) {
    forget();
    throw;
  }
}

void ClientSource::give_back(std::unique_ptr<MysqlClient> client, bool) {
  // Every connection is closed on return until the shared client pool takes over.
  client.reset();
  forget();
}

void ClientSource::forget() {
  std::scoped_lock lock(mutex_);
  if (lent_ > 0) --lent_;
  changed_.notify_all();
}

void ClientSource::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return lent_ == 0; });
}

bool ClientSource::closed() const {
  std::scoped_lock lock(mutex_);
  return closed_;
}

std::unique_ptr<MysqlClient> ClientSource::open_unpooled(std::chrono::seconds timeout) const {
  return MysqlClient::open(options_, timeout);
}

}  // namespace quorvelin::providers::mysql
