// The desktop window shell: GTK 3 window "main" with a WebKit2GTK 4.1 view on the
// built-in page, its plug-ins, the menu and the run events, over the core.
//
// Everything here runs on the GTK main thread. `run` returns the process's exit
// status once the event loop has ended; a failure while building throws
// FatalError with the message that ends the process.
#pragma once

#include <stdexcept>

namespace quorvelin::app {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int run();

}  // namespace quorvelin::app
