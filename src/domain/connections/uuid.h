// Random UUIDs version 4, lower-case hyphenated (36 characters), from the system's
// secure random source. Thread safety: stateless.
#pragma once

#include <string>

namespace quorvelin::domain {

std::string new_uuid_v4();

}  // namespace quorvelin::domain
