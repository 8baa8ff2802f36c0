// Where the maker's services live: the API base address (update check, versions
// behind, feedback, promotion) and the product site's host that announcement links
// must point to.
//
// Each is read when a request is made, in this order: the environment
// (QUORVELIN_API_BASE, QUORVELIN_SITE_HOST: staging services and tests), the user
// setting ("maker.api_base", "maker.site_host"), the built-in default. The driver
// download service is read the same way; what it serves is trusted only through
// the built-in manifest key, never through its address. A setting
// that cannot be read counts as absent. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvelin::services {
class SettingsService;
}

namespace quorvelin::services::updates {

inline constexpr const char* kDefaultApiBase = "https://api.quorvelin.io";
inline constexpr const char* kDefaultSiteHost = "quorvelin.io";
inline constexpr const char* kApiBaseSetting = "maker.api_base";
inline constexpr const char* kSiteHostSetting = "maker.site_host";
inline constexpr const char* kDefaultDriverDownloadBase = "https://drivers.quorvelin.io";
inline constexpr const char* kDriverDownloadBaseSetting = "maker.driver_download_base";
inline constexpr const char* kDefaultCliToolsDownloadBase = "https://drivers.quorvelin.io/cli-tools";
inline constexpr const char* kCliToolsDownloadBaseSetting = "maker.cli_tools_download_base";

/// Gives the current value each time it is called.
using AddressSource = std::function<std::string()>;

/// A fixed value.
AddressSource fixed_address(std::string value);

/// The API base address without a trailing "/"; `settings` may be null.
AddressSource maker_api_base(std::shared_ptr<const SettingsService> settings);
/// The site host in lower case; `settings` may be null.
AddressSource maker_site_host(std::shared_ptr<const SettingsService> settings);
/// The updater's address template on the maker's update service, so the API base
/// that moves the other maker calls moves it too (packages are trusted only through
/// the release key, never through the address).
std::string updater_endpoint(const AddressSource& api_base);
/// The driver download service (QUORVELIN_DRIVER_DOWNLOAD_BASE, then the setting
/// "maker.driver_download_base") without a trailing "/"; `settings` may be null.
AddressSource driver_download_base(std::shared_ptr<const SettingsService> settings);
/// The command-line tools download service (QUORVELIN_CLI_TOOLS_DOWNLOAD_BASE,
/// then "maker.cli_tools_download_base"), read the same way.
AddressSource cli_tools_download_base(std::shared_ptr<const SettingsService> settings);

}  // namespace quorvelin::services::updates
