// Minisign verification with a key pair made for the run: good signatures in both forms, and
// every way a signature can be wrong.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "shell/plugins/minisign.hpp"
#include "signer.hpp"

namespace orvu::shell::plugins {
namespace {

std::string failure(const std::string& data, const std::string& sig, const MinisignKey& key) {
  try {
    verify_minisign(data, sig, key);
  } catch (const AppError& e) {
    return e.display();
  }
  return "<verified>";
}

TEST(Minisign, GoodSignaturesVerify) {
  test::TestSigner signer;
  MinisignKey key = parse_minisign_public_key(signer.public_key_file());
  EXPECT_EQ(key_id_hex(key.key_id), signer.key_id_hex());
  const std::string data = "package bytes \x01\x02";
  for (bool prehashed : {true, false}) {
    std::string sig = signer.sign(data, prehashed);
    EXPECT_EQ(failure(data, sig, key), "<verified>") << prehashed;
    // The updater's manifest carries the base64 of the file; so does the description's key.
    EXPECT_EQ(failure(data, core::base64_encode(sig), key), "<verified>");
  }
  MinisignKey from_base64 =
      parse_minisign_public_key(core::base64_encode(signer.public_key_file()));
  EXPECT_EQ(from_base64.key, key.key);
}

TEST(Minisign, BadSignaturesAreRefused) {
  test::TestSigner signer, other;
  MinisignKey key = parse_minisign_public_key(signer.public_key_file());
  const std::string data = "package bytes";
  std::string good = signer.sign(data);

  EXPECT_EQ(failure("package bytez", good, key), "the signature does not verify");
  EXPECT_EQ(failure(data, signer.sign(data, false), key), "<verified>");
  EXPECT_EQ(failure("package bytez", signer.sign(data, false), key),
            "the signature does not verify");

  // The same key id with another key's signature.
  MinisignKey wrong_key = parse_minisign_public_key(other.public_key_file());
  wrong_key.key_id = key.key_id;
  EXPECT_EQ(failure(data, good, wrong_key), "the signature does not verify");

  EXPECT_EQ(failure(data, other.sign(data), key), "the signature was made with key " +
                                                      other.key_id_hex() + ", not with key " +
                                                      signer.key_id_hex());

  // A swapped trusted comment breaks the global signature.
  std::string swapped = good;
  swapped.replace(swapped.find("file:pkg"), 8, "file:evil");
  EXPECT_EQ(failure(data, swapped, key), "the trusted comment's signature does not verify");

  EXPECT_EQ(failure(data, "untrusted comment: x\nnot base64!\ntrusted comment: y\nAAAA\n", key),
            "malformed minisign signature: expected 74 bytes of signature data");
  EXPECT_EQ(failure(data, "", key),
            "malformed minisign signature: expected four lines: comment, signature, trusted "
            "comment, signature");
  EXPECT_THROW(parse_minisign_public_key("untrusted comment: k\nAAAA\n"), AppError);
}

}  // namespace
}  // namespace orvu::shell::plugins
