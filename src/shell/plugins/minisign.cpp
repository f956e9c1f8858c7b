/*
 * Parses minisign public keys and checks minisign signature files with OpenSSL's Ed25519. Both
 * entry points first pass their text through file_text, which accepts the raw file or its base64,
 * and then split it into lines. verify_minisign checks the line layout and decoded sizes and
 * matches the key id. It then verifies the data, or its BLAKE2b-512 digest for "ED", followed by
 * the global signature over the signature bytes plus the trusted comment. Every failure throws
 * AppError, and nothing is kept between calls.
 */
#include "shell/plugins/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace orvu::shell::plugins {

namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

[[noreturn]] void malformed(std::string_view what, std::string_view detail) {
  throw AppError::other(fmt::format("malformed minisign {}: {}", what, detail));
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The file's text, from itself or from the base64 of it.
std::string file_text(std::string_view text) {
  // Text containing the untrusted-comment marker anywhere is taken as the file itself. Otherwise a
  // successful base64 decode of the trimmed text wins, and text that fails both is returned
  // unchanged so that the later size checks reject it.
  if (text.find(UNTRUSTED) != std::string_view::npos) return std::string(text);
  if (auto decoded = core::base64_decode(trim(text))) return *decoded;
  return std::string(text);
}

// Splits on LF and drops one trailing CR per line, so CRLF files parse the same. A final newline
// adds no empty line, but blank lines in the middle are kept: "a\r\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// Returns false rather than throwing when OpenSSL cannot build the key or the context; signature
// must point at 64 bytes.
bool ed25519_verify(const std::array<uint8_t, 32>& key, std::string_view message,
                    const uint8_t* signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Returns the raw binary digest, not hex, and throws when the OpenSSL build has no BLAKE2b-512.
std::string blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1)
    throw AppError::other("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace

// Walks the id backwards, so the last stored byte prints first: bytes 01 02 … 08 give
// "0807060504030201".
std::string key_id_hex(const std::array<uint8_t, 8>& key_id) {
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

// The first non-empty line that is not an untrusted comment is the key line; with none, key_line
// stays empty and the decode or size check rejects it.
MinisignKey parse_minisign_public_key(std::string_view text) {
  std::string key_line;
  for (const auto& line : lines(file_text(text))) {
    if (line.empty() || line.starts_with(UNTRUSTED)) continue;
    key_line = trim(line);
    break;
  }
  auto raw = core::base64_decode(key_line);
  // 42 bytes = 2 algorithm bytes "Ed" + 8-byte key id + 32-byte key, copied out in that order
  // below.
  if (!raw || raw->size() != 42) malformed("public key", "expected 42 bytes of key data");
  if (raw->substr(0, 2) != "Ed") malformed("public key", "not an Ed25519 key");
  MinisignKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

void verify_minisign(std::string_view data, std::string_view signature, const MinisignKey& key) {
  auto l = lines(file_text(signature));
  // Only the first four lines are used; lines after them are ignored.
  if (l.size() < 4 || !l[0].starts_with(UNTRUSTED) || !l[2].starts_with(TRUSTED))
    malformed("signature", "expected four lines: comment, signature, trusted comment, signature");
  auto sig = core::base64_decode(trim(l[1]));
  // 74 bytes = 2 algorithm bytes + 8-byte key id + 64-byte signature; the global signature is a
  // bare 64 bytes.
  if (!sig || sig->size() != 74) malformed("signature", "expected 74 bytes of signature data");
  auto global = core::base64_decode(trim(l[3]));
  if (!global || global->size() != 64)
    malformed("signature", "expected a 64-byte global signature");

  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") malformed("signature", "unsupported algorithm");
  std::array<uint8_t, 8> key_id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, key_id.begin());
  // A key mismatch is reported with both ids in minisign's hex form before any cryptographic check
  // runs.
  if (key_id != key.key_id)
    throw AppError::other(fmt::format("the signature was made with key {}, not with key {}",
                                      key_id_hex(key_id), key_id_hex(key.key_id)));
  const auto* signature_bytes = reinterpret_cast<const uint8_t*>(sig->data() + 10);
  std::string prehashed;
  std::string_view message = data;
  // prehashed is declared outside the if because message views into it in the "ED" case.
  if (alg == "ED") {
    prehashed = blake2b512(data);
    message = prehashed;
  }
  if (!ed25519_verify(key.key, message, signature_bytes))
    throw AppError::other("the signature does not verify");
  // The global message is the 64 signature bytes followed by the trusted comment text after its
  // prefix, so altering either one fails this check.
  std::string trusted = sig->substr(10) + l[2].substr(TRUSTED.size());
  if (!ed25519_verify(key.key, trusted, reinterpret_cast<const uint8_t*>(global->data())))
    throw AppError::other("the trusted comment's signature does not verify");
}

}  // namespace orvu::shell::plugins
