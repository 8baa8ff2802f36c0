// Services: the shared application state every command body receives.
//
// Built once by start-up, immutable afterwards; each member carries its own
// locks. Members are declared in the order they are released at exit.
#pragma once

#include <memory>
#include <string>

namespace quorvelin::lib {

struct Services {
  /// The application data directory.
  std::string data_dir;
};

}  // namespace quorvelin::lib
