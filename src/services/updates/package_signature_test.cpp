/*
 * Exercises the signature check with two published Ed25519 vectors and the decoder with short
 * hand-made strings. The helpers turn the vectors' hex into the raw key and the base64 text the
 * verifier takes, and the rejected signature calls each change one argument of an accepted one.
 */
#include "services/updates/package_signature.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace quorvelin::services::updates {
namespace {

// Reads two digits at a time.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string b64(const std::vector<std::uint8_t>& bytes) {
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, so the
  // size leaves it out: 64 bytes give 4 * 22 = 88 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  return out;
}

Ed25519PublicKey key_of(std::string_view hex) {
  Ed25519PublicKey key{};
  auto bytes = unhex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// RFC 8032 section 7.1, tests 1 and 2.
const char* kPk1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
const char* kPk2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const char* kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(PackageSignature, AcceptsReferenceVectorsAndRejectsTampering) {
  // The first vector signs zero bytes, so an empty package must verify too.
  EXPECT_TRUE(verify_package_signature("", b64(unhex(kSig1)), key_of(kPk1)));
  EXPECT_TRUE(verify_package_signature("\x72", b64(unhex(kSig2)), key_of(kPk2)));

  EXPECT_FALSE(verify_package_signature("\x73", b64(unhex(kSig2)), key_of(kPk2)));   // altered package
  EXPECT_FALSE(verify_package_signature("\x72", b64(unhex(kSig2)), key_of(kPk1)));   // other key
  auto bent = unhex(kSig2);
  bent[10] ^= 1;
  EXPECT_FALSE(verify_package_signature("\x72", b64(bent), key_of(kPk2)));
  auto sig = b64(unhex(kSig2));
  // Without its last four characters the text is still good base64, but decodes to 63 bytes and
  // fails the length check. The other three are refused by the decoder.
  for (std::string bad : {sig.substr(0, sig.size() - 4), sig + "\n", std::string("!") + sig.substr(1), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(verify_package_signature("\x72", bad, key_of(kPk2)));
  }
}

TEST(PackageSignature, Base64IsStrict) {
  EXPECT_EQ(decode_base64_strict("YWI="), (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(decode_base64_strict("YWJj"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // All but the first are four characters long, so they pass the length check and reach the
  // character rules.
  for (const char* bad : {"YWI", "Y=I=", "YW I", "YWJ\n", "=YWI"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_base64_strict(bad));
  }
}

}  // namespace
}  // namespace quorvelin::services::updates
