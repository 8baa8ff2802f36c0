// The engine providers built into this application, registered with a factory at
// start-up. Call once, before the first connect.
#pragma once

#include "providers/database/factory/provider_factory.h"

namespace quorvelin::providers {

void register_builtin_engines(ProviderFactory& factory);

}  // namespace quorvelin::providers
