// The provider's one way onto the runtime's blocking pool.
#pragma once

#include "providers/database/mysql/provider/mysql_provider.h"

namespace quorvelin::providers::mysql {

template <typename F>
auto MySqlProvider::blocking(F&& fn) -> decltype(fn()) {
  // The body runs to its end before get() returns, so borrowing from the
  // caller's frame is safe.
  return runtime_.spawn_blocking([&fn] { return fn(); }).get();
}

}  // namespace quorvelin::providers::mysql
