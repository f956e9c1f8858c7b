#include <gtest/gtest.h>

#include "core/text.hpp"

namespace orvu::core {
namespace {

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("\u3000 \t a b \n\u00A0"), "a b");
  EXPECT_EQ(trim_unicode_space(" \u2028 "), "");
  // A byte-order mark is not white space, and an invalid byte is kept.
  EXPECT_EQ(trim_unicode_space("\uFEFFx "), "\uFEFFx");
  EXPECT_EQ(trim_unicode_space(" \xFF "), "\xFF");
}

TEST(Text, Utf8AndBase64) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not UTF-8
  EXPECT_TRUE(is_valid_utf8("h\u00E9llo"));
  EXPECT_EQ(base64_encode("ABC"), "QUJD");
  EXPECT_EQ(base64_encode("AB"), "QUI=");
  EXPECT_EQ(base64_decode("QUI="), "AB");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_FALSE(base64_decode("QU=I").has_value());
  EXPECT_FALSE(base64_decode("QUJ").has_value());
}

}  // namespace
}  // namespace orvu::core
