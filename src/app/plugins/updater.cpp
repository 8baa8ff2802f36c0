/*
 * Checks for a newer package and downloads it, with the network work on a detached thread so that
 * the main thread is not held up. Both commands fetch the manifest afresh; the download then goes
 * through signature verification before it is saved. Installing is left to the system's package
 * manager, so the download command ends in a failure reply even when the package is good.
 */
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/plugins/plugins.h"
#include "services/updates/package_signature.h"
#include "support/http_client.h"

namespace quorvelin::app {

using lib::Json;

namespace {
std::string arch() {
  struct utsname u {};
  uname(&u);
  return u.machine;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not expanded again and the loop ends.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Allows 10 seconds to connect and 300 seconds in all; max_body caps what a server can make this
// process hold in memory.
support::HttpClient updater_http(std::size_t max_body) {
  support::HttpClientOptions options;
  options.connect_timeout_ms = 10000;
  options.timeout_ms = 300000;
  options.user_agent = std::string("Quorvelin/") + QV_VERSION;
  options.max_body_bytes = max_body;
  return support::HttpClient(options);
}

/// What the updater needs of the context, copied: a download may outlive the shell.
struct UpdaterConfig {
  std::string endpoint;
  services::updates::Ed25519PublicKey public_key;
};

/// The manifest's entry for this platform: {"url", "signature"}; throws on anything else.
Json fetch_manifest(const UpdaterConfig& context) {
  // On a 64-bit PC "{{target}}/{{arch}}" becomes "linux/x86_64".
  auto url = replace_all(replace_all(replace_all(context.endpoint, "{{target}}", "linux"), "{{arch}}", arch()),
                         "{{current_version}}", QV_VERSION);
  // The manifest may be at most 1 << 20 bytes, which is 1 MiB.
  auto response = updater_http(1 << 20).get(url);
  // Status 204 means no update, which callers see as a null manifest.
  if (response.status == 204) return nullptr;
  if (response.status != 200) throw std::runtime_error("update endpoint answered status " + std::to_string(response.status));
  auto manifest = Json::parse(response.body);
  auto platform = "linux-" + arch();
  // at() throws when the platform, its url or its signature is absent; pub_date and notes are
  // optional and become empty strings.
  const auto& entry = manifest.at("platforms").at(platform);
  Json out = Json::object();
  out["version"] = manifest.at("version").get<std::string>();
  out["date"] = manifest.value("pub_date", "");
  out["body"] = manifest.value("notes", "");
  out["url"] = entry.at("url").get<std::string>();
  out["signature"] = entry.at("signature").get<std::string>();
  return out;
}

void download_and_verify(const UpdaterConfig& context, const std::shared_ptr<lib::CallResponder>& reply) {
  auto manifest = fetch_manifest(context);
  if (manifest.is_null()) return fail(reply, "no update available");
  // The whole package is held in memory, up to 512 MiB, because the signature is checked over the
  // complete body.
  auto package = updater_http(std::size_t{512} << 20).get(manifest["url"].get<std::string>());
  if (package.status != 200) return fail(reply, "package download answered status " + std::to_string(package.status));
  // Verification comes before the first write, so a package that fails it never reaches the disk.
  if (!services::updates::verify_package_signature(package.body, manifest["signature"].get<std::string>(),
                                                   context.public_key)) {
    return fail(reply, "the update package's signature does not verify; nothing was installed");
  }
  auto dir = std::filesystem::temp_directory_path() / "quorvelin-update";
  std::filesystem::create_directories(dir);
  auto file = dir / std::filesystem::path(manifest["url"].get<std::string>()).filename();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << package.body;
  // A Linux package is installed by the system's package manager, never by the
  // running application replacing itself.
  fail(reply, "This installation cannot update itself. The verified package was saved to " + file.string() +
                  "; install it with your system's package manager.");
}
}  // namespace

void register_updater_plugin(PluginHost& host, const ApplicationContext& context,
                             std::function<services::updates::AddressSource()> maker_api_base) {
  // Copied here on the calling thread, so the worker holds no reference to the context.
  UpdaterConfig config{context.updater_endpoint, context.updater_public_key};
  host.add("updater", [config, maker_api_base = std::move(maker_api_base)](const std::string& command, const Json&,
                                                                          auto reply) {
    if (command != "check" && command != "download_and_install") return fail(reply, "updater: unknown command " + command);
    // The source is taken here and read on the worker: a setting is a store read.
    auto base = config.endpoint.empty() ? maker_api_base() : services::updates::AddressSource{};
    // An exception leaving a thread's function would end the whole process, so the worker turns
    // each std::exception into a failure reply.
    std::thread([context = config, base = std::move(base), command, reply]() mutable {
      try {
        // base is set only when the configuration names no endpoint, so a configured one takes
        // precedence.
        if (base) context.endpoint = services::updates::updater_endpoint(base);
        if (command == "check") {
          auto manifest = fetch_manifest(context);
          if (manifest.is_null()) return answer(reply, nullptr);
          // The signature serves the download step alone and is not passed to the page.
          manifest.erase("signature");
          manifest["currentVersion"] = QV_VERSION;
          manifest["available"] = manifest["version"] != QV_VERSION;
          return answer(reply, manifest);
        }
        download_and_verify(context, reply);
      } catch (const std::exception& e) {
        fail(reply, std::string("update check failed: ") + e.what());
      }
    }).detach();
  });
}

}  // namespace quorvelin::app
