#include "domain/connections/connection_string_mask.h"

#include <algorithm>
#include <cctype>

namespace quorvelin::domain {
namespace {

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '.' || c == '-';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Masks the user-info of the URI whose "://" is at `sep`; returns where to go on.
std::size_t mask_uri_at(std::string& text, std::size_t sep) {
  std::size_t scheme_start = sep;
  while (scheme_start > 0 && scheme_char(text[scheme_start - 1])) --scheme_start;
  const std::size_t authority = sep + 3;
  if (scheme_start == sep) return authority;
  const std::string scheme = lower(std::string_view(text).substr(scheme_start, sep - scheme_start));
  std::size_t end = text.find_first_of("/?# \t\r\n", authority);
  if (end == std::string::npos) end = text.size();
  const std::size_t at = text.find('@', authority);
  if (at == std::string::npos || at >= end) return authority;
  const std::string_view userinfo = std::string_view(text).substr(authority, at - authority);
  const std::size_t colon = userinfo.find(':');
  std::string replacement;
  if (colon == std::string_view::npos) {
    if (scheme != "redis" && scheme != "rediss") return at + 1;
    replacement = kRedactionSentinel;
  } else if (colon == 0) {
    replacement = kRedactionSentinel;
  } else {
    replacement = std::string(userinfo.substr(0, colon)) + ":" + std::string(kRedactionSentinel);
  }
  text.replace(authority, at - authority, replacement);
  return authority + replacement.size() + 1;
}

void mask_parameters(std::string& text) {
  const auto found = find_secret_parameters(text);
  // From the back, so that the ranges before stay where they were.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    text.replace(it->value_begin, it->value_end - it->value_begin, kRedactionSentinel);
  }
}

}  // namespace

std::vector<SecretParameter> find_secret_parameters(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"password", "pgpassword", "tlscertificatekeyfilepassword",
                                               "sslpassword", "passwd", "pwd"};
  const std::string low = lower(text);
  std::vector<SecretParameter> out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool found = false;
    const bool boundary = i == 0 || std::string_view("?&; \t\r\n").find(text[i - 1]) != std::string_view::npos;
    if (boundary) {
      for (std::string_view key : kKeys) {
        if (low.compare(i, key.size(), key) == 0 && i + key.size() < text.size() && text[i + key.size()] == '=') {
          std::size_t value_end = text.find_first_of("&; \t\r\n", i + key.size() + 1);
          if (value_end == std::string_view::npos) value_end = text.size();
          out.push_back({std::string(key), i + key.size() + 1, value_end});
          i = value_end;
          found = true;
          break;
        }
      }
    }
    if (!found) ++i;
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_userinfo(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t authority = sep + 3;
  std::size_t end = text.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = text.size();
  const std::size_t at = text.substr(authority, end - authority).find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(authority, authority + at);
}

namespace {

// Whether the text has one of the two shapes whose passwords the masking
// finds: a single "scheme://" URL whose every "@" closes its user information,
// or key=value pairs apart by white space or ";" with nothing else between them.
bool is_recognised(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    if (sep == 0 || text.find("://", sep + 3) != std::string_view::npos) return false;
    for (std::size_t i = 0; i < sep; ++i) {
      // "jdbc:sqlserver" nests one scheme in another.
      if (!(scheme_char(text[i]) || text[i] == ':') || (i == 0 && std::isalpha(static_cast<unsigned char>(text[i])) == 0)) {
        return false;
      }
    }
    std::size_t end = text.find_first_of("/?#", sep + 3);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.find('@', sep + 3);
    return at == std::string_view::npos || (at < end && text.find('@', at + 1) == std::string_view::npos);
  }
  // "Server=h;User Id=u;Password=p" apart by ";", else "host=h password=p".
  const std::string_view separators = text.find(';') != std::string_view::npos ? ";" : " \t\r\n";
  bool any = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = text.find_first_not_of(separators, i);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    while (!pair.empty() && std::isspace(static_cast<unsigned char>(pair.back())) != 0) pair.remove_suffix(1);
    while (!pair.empty() && std::isspace(static_cast<unsigned char>(pair.front())) != 0) pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    // A value holding blanks, quotes or "@" may hide a password the masking
    // would cut short.
    if (!pair.empty() && (eq == std::string_view::npos || eq == 0 ||
                          pair.substr(eq + 1).find_first_of(" \t\r\n'\"@") != std::string_view::npos)) {
      return false;
    }
    any = any || !pair.empty();
    i = end;
  }
  return any;
}

}  // namespace

std::string mask_connection_string(std::string_view input) {
  // A password in a shape not found below would pass in clear: mask it all.
  if (!input.empty() && !is_recognised(input)) return std::string(kRedactionSentinel);
  std::string text(input);
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) pos = mask_uri_at(text, pos);
  mask_parameters(text);
  return text;
}

}  // namespace quorvelin::domain
