// SHA-256 through OpenSSL, as lower-case hexadecimal text: of bytes in memory, of a stream fed in
// pieces, or of a file read in blocks.
//
// Thread safety: stateless functions; a Sha256 belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvu::core {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::string_view bytes);
  // The digest of everything fed so far; the first hex_bytes bytes of it (all 32 by default).
  // Ends the stream.
  std::string hex(std::size_t hex_bytes = 32);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

struct FileDigest {
  std::string hex;
  std::uint64_t size = 0;
};
// The digest of an open file from its current offset to the end. AppError(Io) on a failed read.
FileDigest sha256_of_fd(int fd);

}  // namespace orvu::core
