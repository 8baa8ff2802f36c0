// Where the maker's services live: the API base address (update check, feedback,
// promotion) and the product site's host that announcement links must point to.
//
// Built-in defaults; QUORVELIN_API_BASE and QUORVELIN_SITE_HOST override them for
// staging services and tests. Read once at start-up.
#pragma once

#include <string>

namespace quorvelin::services::updates {

inline constexpr const char* kDefaultApiBase = "https://api.quorvelin.io";
inline constexpr const char* kDefaultSiteHost = "quorvelin.io";

/// Without a trailing "/".
std::string maker_api_base();
/// Lower case.
std::string maker_site_host();

}  // namespace quorvelin::services::updates
