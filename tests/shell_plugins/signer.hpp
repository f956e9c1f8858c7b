// A minisign signer for tests: a fresh Ed25519 key pair per run, the public key file and
// signature files in minisign's format.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"

namespace orvu::test {

// Holds one Ed25519 key and a random eight-byte key id, both made in the constructor, so two
// instances (such as a test's signer and its stranger) sign with independent keys and ids.
class TestSigner {
 public:
  // key_ starts empty with EVP_PKEY_free as its deleter; a failure to create the context,
  // initialise key generation or generate the key throws before anything is stored.
  TestSigner() : key_(nullptr, &EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
      throw std::runtime_error("ed25519 key generation failed");
    key_.reset(raw);
    // The id is random per instance; it goes into the public key blob and into every signature
    // blob this instance writes.
    RAND_bytes(key_id_.data(), int(key_id_.size()));
  }

  std::string key_id_hex() const {
    std::string out;
    // Walks the id from its last byte to its first, two upper-case hex digits per byte, so id
    // bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
  }

  // The public key file's text.
  std::string public_key_file() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &len);
    // The blob is 42 bytes: the two-byte algorithm tag "Ed", the 8-byte key id, then the 32-byte
    // raw public key; it is base64 encoded under the comment line.
    std::string blob = "Ed" + bytes(key_id_.data(), 8) + bytes(pk, 32);
    return "untrusted comment: minisign public key " + key_id_hex() + "\n" +
           core::base64_encode(blob) + "\n";
  }

  // A signature file; prehashed signs the BLAKE2b-512 of the data ("ED").
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:pkg") const {
    std::string message = data;
    if (prehashed) {
      unsigned char d[64];
      unsigned int n = 0;
      // BLAKE2b-512 writes 64 bytes into d and sets n to 64, so in prehashed mode the message that
      // gets signed is the digest, not the data.
      EVP_Digest(data.data(), data.size(), d, &n, EVP_blake2b512(), nullptr);
      message = bytes(d, n);
    }
    std::string signature = raw_sign(message);
    // The second signature covers the first signature's 64 bytes followed by the trusted comment
    // text, which ties the comment to this particular signature.
    std::string global = raw_sign(signature + trusted_comment);
    // The tag records which message was signed: "ED" for the BLAKE2b digest, "Ed" for the raw
    // data.
    std::string blob = std::string(prehashed ? "ED" : "Ed") + bytes(key_id_.data(), 8) + signature;
    return "untrusted comment: signature from minisign secret key\n" + core::base64_encode(blob) +
           "\ntrusted comment: " + trusted_comment + "\n" + core::base64_encode(global) + "\n";
  }

 private:
  static std::string bytes(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  std::string raw_sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 in OpenSSL takes no digest and signs in one shot, so the digest argument is null and
    // the whole message goes to a single EVP_DigestSign.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      throw std::runtime_error("ed25519 signing failed");
    return bytes(sig, len);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace orvu::test
