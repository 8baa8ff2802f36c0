#include "services/updates/maker_endpoints.h"

#include <cctype>
#include <cstdlib>

namespace quorvelin::services::updates {

std::string maker_api_base() {
  const char* env = std::getenv("QUORVELIN_API_BASE");
  std::string base = env != nullptr && *env != '\0' ? env : kDefaultApiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string maker_site_host() {
  const char* env = std::getenv("QUORVELIN_SITE_HOST");
  std::string host = env != nullptr && *env != '\0' ? env : kDefaultSiteHost;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace quorvelin::services::updates
