/*
 * Lends the retry loop of write_all_with a lambda that calls ::write on fd.
 */
#include "support/write_all.h"

#include <unistd.h>

namespace quorvelin::support {

int write_all(int fd, std::string_view bytes) noexcept {
  return write_all_with([fd](const char* data, std::size_t size) { return ::write(fd, data, size); }, bytes);
}

}  // namespace quorvelin::support
