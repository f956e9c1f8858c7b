// Minisign signatures (Ed25519): the public key file ("untrusted comment: ..." and the base64
// of "Ed" + key id + 32-byte key) and the signature file (untrusted comment, base64 of "Ed" or
// "ED" + key id + 64-byte signature, trusted comment, base64 of the global signature). "ED"
// signs the BLAKE2b-512 of the data instead of the data. The global signature covers the
// signature and the trusted comment, so the comment cannot be swapped.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvu::shell::plugins {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The key from the public key file's text, or from the base64 of that text (as the updater
// settings hold it). AppError when it is not a minisign Ed25519 public key.
MinisignKey parse_minisign_public_key(std::string_view text);

// Verifies data against a signature file's text (or the base64 of it). AppError naming what
// failed: malformed signature, another key, a bad signature or a bad global signature.
void verify_minisign(std::string_view data, std::string_view signature, const MinisignKey& key);

// The key id as minisign prints it (16 upper-case hex digits, most significant byte first).
std::string key_id_hex(const std::array<uint8_t, 8>& key_id);

}  // namespace orvu::shell::plugins
