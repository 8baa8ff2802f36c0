// Names of threads as the system shows them (top, gdb, crash reports).
//
// Thread safety: each call concerns only the calling thread.
#pragma once

#include <string>

namespace quorvelin::runtime {

/// Names the calling thread; the system keeps the first 15 characters.
void set_current_thread_name(const std::string& name) noexcept;
/// The calling thread's name (empty when it cannot be read).
std::string current_thread_name();

}  // namespace quorvelin::runtime
