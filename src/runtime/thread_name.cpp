/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "runtime/thread_name.h"

#include <pthread.h>

namespace quorvelin::runtime {

void set_current_thread_name(const std::string& name) noexcept {
  // Linux rejects a name longer than 15 bytes instead of cutting it.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace quorvelin::runtime
