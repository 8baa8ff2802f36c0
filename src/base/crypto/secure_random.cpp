/*
 * Fills a buffer from getrandom, retrying when a signal interrupts the call and throwing on other
 * errors.
 */
#include "base/crypto/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "base/error/app_error.h"

namespace quorvelin::lib {

void fill_secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than requested, so each pass asks for the remainder at its
    // offset.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError(ErrorCode::ENC_001,
                     "Failed to read secure random bytes: " +
                         std::error_code(errno, std::system_category()).message());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvelin::lib
