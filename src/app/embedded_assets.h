// The page's files, gzip-compressed into the executable at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::app {

struct EmbeddedAsset {
  const char* path;  // "/index.html"
  const unsigned char* gzip_data;
  std::size_t gzip_size;
  std::size_t size;
};

/// Generated table of every file under ui/.
const std::vector<EmbeddedAsset>& embedded_assets();

/// Inflates one asset; nothing when its data is damaged.
std::optional<std::string> inflate_asset(const EmbeddedAsset& asset);

/// "text/html; charset=utf-8", ... by extension.
std::string_view asset_mime_type(std::string_view path);

}  // namespace quorvelin::app
