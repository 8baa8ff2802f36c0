/*
 * Builds callables that work out a service address anew on each call. The four settings-backed
 * factories only capture the shared settings pointer; the lookup and the tidying of its result run
 * inside the returned lambda, so a changed variable or setting takes effect at the next call. The
 * updater template is the exception: it calls its source at once and returns a finished string.
 */
#include "services/updates/maker_endpoints.h"

#include <cctype>
#include <cstdlib>

#include "services/settings/settings_service.h"

namespace quorvelin::services::updates {

namespace {
std::string lookup(const char* env_name, const std::shared_ptr<const SettingsService>& settings, const char* key,
                   const char* fallback) {
  // An empty variable falls through to the setting just as an unset one does, so it cannot blank
  // an address.
  if (const char* env = std::getenv(env_name); env != nullptr && *env != '\0') return env;
  if (settings) {
    try {
      if (auto row = settings->get(key); row && !row->value.empty()) return row->value;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}
}  // namespace

AddressSource fixed_address(std::string value) {
  return [value = std::move(value)] { return value; };
}

AddressSource maker_api_base(std::shared_ptr<const SettingsService> settings) {
  return [settings = std::move(settings)] {
    auto base = lookup("QUORVELIN_API_BASE", settings, kApiBaseSetting, kDefaultApiBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  };
}

AddressSource maker_site_host(std::shared_ptr<const SettingsService> settings) {
  return [settings = std::move(settings)] {
    auto host = lookup("QUORVELIN_SITE_HOST", settings, kSiteHostSetting, kDefaultSiteHost);
    // The cast is needed because tolower is undefined for negative values, which bytes above 0x7F
    // give where char is signed.
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
  };
}

std::string updater_endpoint(const AddressSource& api_base) {
  // The braces are ordinary characters here; nothing is substituted in this function.
  return api_base() + "/v1/updates/{{target}}/{{arch}}/{{current_version}}";
}

AddressSource driver_download_base(std::shared_ptr<const SettingsService> settings) {
  return [settings = std::move(settings)] {
    auto base = lookup("QUORVELIN_DRIVER_DOWNLOAD_BASE", settings, kDriverDownloadBaseSetting, kDefaultDriverDownloadBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  };
}

AddressSource cli_tools_download_base(std::shared_ptr<const SettingsService> settings) {
  return [settings = std::move(settings)] {
    auto base = lookup("QUORVELIN_CLI_TOOLS_DOWNLOAD_BASE", settings, kCliToolsDownloadBaseSetting,
                       kDefaultCliToolsDownloadBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  };
}

}  // namespace quorvelin::services::updates
