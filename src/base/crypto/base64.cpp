/*
 * Turns bytes into standard base64 and back through OpenSSL's block functions. Encoding either
 * fills a new string or appends to a caller's string piece by piece. Decoding runs a separate
 * check over the text first, which also reports how much padding the text ends with. That count is
 * needed afterwards, because the block decoder's result includes the padding as if it were data.
 */
#include "base/crypto/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvelin::lib::base64 {
namespace {

// One look-up a symbol: every payload of a restore passes through here.
constexpr std::array<std::int8_t, 256> kSymbols = [] {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so unknown bytes need a negative mark.
  t.fill(-1);
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0' + 52);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

int symbol_value(unsigned char c) { return kSymbols[c]; }

// Prints the byte as a number, so unprintable input stays readable: a space is reported as 32.
std::string invalid_symbol(std::string_view prefix, unsigned char c, std::size_t offset) {
  return std::string(prefix) + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

// OpenSSL's decoder tolerates white space and non-canonical tails; the envelope
// format does not, so the text is checked before it is handed over.
bool check_canonical(std::string_view text, std::size_t& padding, std::string& error) {
  if (text.size() % 4 != 0) {
    error = "Invalid input length: " + std::to_string(text.size());
    return false;
  }
  padding = 0;
  // A non-empty text has at least four characters here, so the index size - 2 exists. At most two
  // '=' count as padding; in "Z===" the '=' at index 1 falls in the data range and is refused by
  // the loop.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) {
      error = c == '=' ? "Invalid padding" : invalid_symbol("Invalid symbol ", c, i);
      return false;
    }
  }
  if (padding > 0) {
    const std::size_t last = data_end - 1;
    const int value = symbol_value(static_cast<unsigned char>(text[last]));
    // With two '=' the last symbol gives two bits to the final byte and leaves four unused; with
    // one '=' it leaves two. In "Zh==", 'h' is 33, and 33 & 0x0f is 1, so the text is refused,
    // while 'g' (32) passes.
    const int unused_mask = padding == 2 ? 0x0f : 0x03;
    if ((value & unused_mask) != 0) {
      error = invalid_symbol("Invalid last symbol ", static_cast<unsigned char>(text[last]), last);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

void encode_into(std::string& out, std::span<const std::uint8_t> data) {
  // EVP_EncodeBlock counts in int; whole groups of three keep the pieces joinable.
  constexpr std::size_t kPiece = std::size_t{3} << 24;
  while (!data.empty()) {
    // A full piece is a multiple of three bytes, so just the last piece can end in '='.
    auto piece = data.first(std::min(kPiece, data.size()));
    const std::size_t at = out.size();
    // May move the buffer of `out`, so `data` must not point into it.
    out.resize(at + 4 * ((piece.size() + 2) / 3));
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), piece.data(),
                                  static_cast<int>(piece.size()));
    out.resize(at + static_cast<std::size_t>(written));
    data = data.subspan(piece.size());
  }
}

bool decode(std::string_view text, std::vector<std::uint8_t>& out, std::string& error) {
  std::size_t padding = 0;
  if (!check_canonical(text, padding, error)) return false;
  out.assign(text.size() / 4 * 3, 0);
  if (text.empty()) return true;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) {
    error = "Invalid input";
    return false;
  }
  // The decoder reports three bytes for a group of four: "Zg==" gives 3, less 2 for padding,
  // leaving 1.
  out.resize(static_cast<std::size_t>(n) - padding);
  return true;
}

}  // namespace quorvelin::lib::base64
