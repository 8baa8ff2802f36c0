/*
 * Seals text for the export file and opens it again. The key from pbkdf2_sha256 and a nonce go
 * either to aes_gcm_encrypt, which takes the text whole, or to Base64Sealer, which takes it in
 * pieces and yields the same characters as encoding the whole result. Both use one layout,
 * ciphertext and then a 16-byte tag, which aes_gcm_decrypt splits again. A Base64Sealer owns its
 * OpenSSL context but only borrows the output string, so that string must outlive it; its add
 * calls must be followed by one finish, or the tag is missing.
 */
#include "services/connections/transfer_crypto.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/error/app_error.h"

namespace quorvelin::services::connections {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kTagSize = 16;

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void encrypt_failed() { throw lib::AppError(lib::ErrorCode::ENC_001, "AES-GCM encrypt failed"); }

}  // namespace

// Each group of three bytes becomes a 24-bit number cut into four 6-bit indexes; missing bytes
// count as zero and their characters become '='. The single byte 0x66 gives n = 0x660000, indexes
// 25 and 32, hence "Zg==".
void base64_append(std::string& out, const std::uint8_t* data, std::size_t size) {
  out.reserve(out.size() + (size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t b0 = data[i];
    const std::uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
    const std::uint32_t n = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kAlphabet[n & 63] : '=');
  }
}

std::string base64_encode(const Bytes& data) {
  std::string out;
  base64_append(out, data.data(), data.size());
  return out;
}

// Accepts one spelling per byte sequence. Empty text is valid and gives an empty vector, not
// nullopt.
std::optional<Bytes> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only as the third or fourth character of the final group; anywhere else '='
      // reaches decode_char, which answers -1.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = decode_char(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding discards must be zero. "Zg==" gives n = 0x660000 and passes, while
    // "Zh==" gives 0x661000 and is refused, though both would decode to the byte 0x66.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (RAND_priv_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw lib::AppError(lib::ErrorCode::ENC_001, "secure random source failed");
  }
  return out;
}

Bytes pbkdf2_sha256(std::string_view password, const Bytes& salt, std::uint32_t iterations) {
  Bytes key(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    throw lib::AppError(lib::ErrorCode::ENC_004, "PBKDF2 key derivation failed");
  }
  return key;
}

Bytes aes_gcm_encrypt(const Bytes& key, const Bytes& nonce, std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The order matters: the cipher is chosen first without a key, then the nonce length is set, and
  // only then are key and nonce loaded, since OpenSSL reads as many nonce bytes as the length set
  // by then.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    encrypt_failed();
  }
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    encrypt_failed();
  }
  int tail = 0;
  // GCM ciphertext is as long as its plaintext, so the tag goes at plaintext.size(). It can be
  // fetched only after the final call has completed it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    encrypt_failed();
  }
  return out;
}

std::optional<std::string> aes_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& sealed) {
  // Checked before the subtraction below, which would wrap around for input shorter than the tag.
  if (sealed.size() < kTagSize || key.size() != 32) return std::nullopt;
  const std::size_t body = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  std::string out(body, '\0');
  int len = 0;
  // This already writes plaintext that nothing has authenticated yet, so the failure paths erase
  // the buffer before giving up.
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, sealed.data(),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(sealed.data() + body)) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  int tail = 0;
  // The tag is compared here; until this succeeds the decrypted text must not leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

void wipe(Bytes& data) {
  // clear() alone would leave the old bytes in memory, and the erasing must come first because it
  // needs the size.
  OPENSSL_cleanse(data.data(), data.size());
  data.clear();
}

Base64Sealer::Base64Sealer(const Bytes& key, const Bytes& nonce, std::string& out)
    : ctx_(EVP_CIPHER_CTX_new()), out_(out) {
  if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing null does nothing.
    EVP_CIPHER_CTX_free(ctx_);
    encrypt_failed();
  }
}

Base64Sealer::~Base64Sealer() { EVP_CIPHER_CTX_free(ctx_); }  // clears the key schedule

void Base64Sealer::add(std::string_view plain) {
  // In steps, so the pending ciphertext stays small whatever one piece holds.
  constexpr std::size_t kStep = 64 * 1024;
  for (std::size_t at = 0; at < plain.size(); at += kStep) {
    const std::size_t size = std::min(kStep, plain.size() - at);
    // Resizing keeps the carried bytes at the front, and the new ciphertext lands right behind
    // them.
    sealed_.resize(carried_ + size);
    int len = 0;
    if (EVP_EncryptUpdate(ctx_, sealed_.data() + carried_, &len,
                          reinterpret_cast<const unsigned char*>(plain.data() + at), static_cast<int>(size)) != 1) {
      encrypt_failed();
    }
    write_sealed(carried_ + static_cast<std::size_t>(len), false);
  }
}

void Base64Sealer::finish() {
  int tail = 0;
  sealed_.resize(carried_ + kTagSize);
  // The final call must add no bytes, because the tag is written at the same position, straight
  // after the carried ciphertext.
  if (EVP_EncryptFinal_ex(ctx_, sealed_.data() + carried_, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed_.data() + carried_) != 1) {
    encrypt_failed();
  }
  write_sealed(carried_ + kTagSize, true);
}

void Base64Sealer::write_sealed(std::size_t size, bool last) {
  // Base64 is written three bytes at a time; the one or two left over wait for the
  // next piece, but for the last, which is padded.
  const std::size_t whole = last ? size : size / 3 * 3;
  // With 2 bytes carried and 5 new ones, size is 7: six bytes go out as eight characters and one
  // moves to the front for the next call. Padding in mid-text would make the result undecodable.
  base64_append(out_, sealed_.data(), whole);
  carried_ = size - whole;
  std::copy(sealed_.begin() + static_cast<std::ptrdiff_t>(whole), sealed_.begin() + static_cast<std::ptrdiff_t>(size),
            sealed_.begin());
}

}  // namespace quorvelin::services::connections
