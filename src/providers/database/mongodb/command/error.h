// ShellError: the one failure of the shell command library.
//
// Its message is the user-facing text, complete ("Invalid MongoDB query: ...",
// "unknown constructor: Foo()"). The library knows nothing of the core's error
// catalogue: the provider turns every ShellError into its QUERY_001 error with the
// same message, in one place.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvelin::providers::mongodb {

class ShellError : public std::runtime_error {
 public:
  explicit ShellError(const std::string& message) : std::runtime_error(message) {}
};

/// Nesting bound shared by the grammar, the tree walk and the value conversion:
/// objects, arrays and constructor calls nested deeper than this are refused with
/// "Invalid MongoDB query: ..." rather than exhausting the stack. It lies above the
/// depth libbson's JSON reader accepts, so the bound never hides a valid document.
inline constexpr int kMaxNesting = 128;

}  // namespace quorvelin::providers::mongodb
