/*
 * Computes SHA-256 through an OpenSSL digest context kept behind a private State. A Sha256 is fed
 * with update, and hex finalises the context, so one object yields one digest. sha256_hex and
 * sha256_of_fd build on it for memory and for a file descriptor read in blocks.
 */
#include "core/sha256.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <openssl/evp.h>

#include "core/error.hpp"

namespace orvu::core {

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// A context that cannot be made or set up ends the process instead of returning an unusable
// hasher.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
    ORVU_FATAL("SHA-256 is not available");
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex(std::size_t hex_bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest, &len);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  // len caps the count at 32 digest bytes; hex(4) gives 8 characters, two digits per byte.
  for (std::size_t i = 0; i < hex_bytes && i < len; ++i) {
    out += DIGITS[digest[i] >> 4];
    out += DIGITS[digest[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

FileDigest sha256_of_fd(int fd) {
  Sha256 sha;
  FileDigest out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried; other failures become Io errors.
      if (errno == EINTR) continue;
      throw AppError::io_errno(errno);
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    // Counts only bytes read from the starting offset, not the file's full size.
    out.size += static_cast<std::uint64_t>(n);
  }
  out.hex = sha.hex();
  return out;
}

}  // namespace orvu::core
