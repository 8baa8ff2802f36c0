/*
 * Turns a compressed table entry back into the file's bytes and picks a content type from the
 * ending of a path. The two functions are independent and keep no state.
 */
#include "app/embedded_assets.h"

#include <zlib.h>

namespace quorvelin::app {

std::optional<std::string> inflate_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  z_stream zs{};
  // Adding 16 to the window size of 15 makes zlib expect a gzip wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(asset.gzip_data);
  zs.avail_in = static_cast<uInt>(asset.gzip_size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Checking the end code alone would accept a shorter stream, leaving zero bytes at the tail of
  // `out`.
  bool ok = rc == Z_STREAM_END && zs.total_out == asset.size;
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

std::string_view asset_mime_type(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace quorvelin::app
