// The URL reader against addresses as users type them and as attackers craft them: each case
// is read to its serialisation (what the HTTP transport sends) and its host, or refused.
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvu::core::url {
namespace {

struct Case {
  std::string in;
  std::optional<std::string> href;  // none: refused
  std::string host = {};
};

TEST(UrlReader, AddressesReadOrRefused) {
  const Case cases[] = {
      {"HTTPS://Host:443/v1/", "https://host/v1/", "host"},
      {"  http://h:80/a/./b/../c  ", "http://h/a/c", "h"},
      {"http://h/x/%2e%2E/v1", "http://h/v1", "h"},
      {"https://bücher.example/v1", "https://xn--bcher-kva.example/v1", "xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D", "h"},
      {"http://h/p?q=a b'#f g", "http://h/p?q=a%20b%27#f%20g", "h"},
      {"h\tt\ntp://h/v\r1", "http://h/v1", "h"},
      {"http://u:p@h:81/", "http://u:p@h:81/", "h"},
      {"http://u@@h/", "http://u%40@h/", "h"},
      // IPv4 in every number form, and parts too big for any address.
      {"http://0x7f.1:8080/v1", "http://127.0.0.1:8080/v1", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.01/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.1./", "http://127.0.0.1/", "127.0.0.1"},
      {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255"},
      {"http://4294967296/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://0x100000000/", std::nullopt},
      {"http://1.0x100000000000000000000/", std::nullopt},
      {"http://99999999999999999999999999/", std::nullopt},
      {"http://0x7f.0x1000000000000000000000000001/", std::nullopt},
      {"http://1.2.3.09/", std::nullopt},  // not octal, yet ends in a number
      {"http://1.2.3.0x/", "http://1.2.3.0/", "1.2.3.0"},
      {"http://h.1a/", "http://h.1a/", "h.1a"},
      // IPv6, written the standard's way.
      {"http://[0:0:0:0:0:0:0:1]/v1", "http://[::1]/v1", "[::1]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]:8080/", "http://[1:0:0:2::3]:8080/", "[1:0:0:2::3]"},
      {"http://[::1/v1", std::nullopt},
      {"http://[::1:2:3:4:5:6:7:8]/", std::nullopt},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[::1.2.3.256]/", std::nullopt},
      // The authority ends where a special scheme's path starts, backslash included: what
      // follows is path, never a host.
      {"http://127.0.0.1\\@far.test:18083/v1", "http://127.0.0.1/@far.test:18083/v1",
       "127.0.0.1"},
      {"http://127.0.0.1:18083\\@far.test/v1", "http://127.0.0.1:18083/@far.test/v1",
       "127.0.0.1"},
      {"http://far.test#@127.0.0.1/", "http://far.test/#@127.0.0.1/", "far.test"},
      {"http://far.test?@127.0.0.1/", "http://far.test/?@127.0.0.1/", "far.test"},
      {"http://127.0.0.1@far.test/", "http://127.0.0.1@far.test/", "far.test"},
      {"http:\\\\h\\p", "http://h/p", "h"},
      {"http:h/p", "http://h/p", "h"},
      // Hosts that cannot be read.
      {"http://", std::nullopt},
      {"http://u@/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://h%00.com/", std::nullopt},
      {"http://h%2fx/", std::nullopt},
      {"http://h:99999/", std::nullopt},
      {"http://h:8a/", std::nullopt},
      {"http://xn--a/", std::nullopt},
      {"host/v1", std::nullopt},
      {"1http://h/", std::nullopt},
      {"", std::nullopt},
      // Other schemes.
      {"localhost:8080/v1", "localhost:8080/v1", ""},
      {"file:///v1", "file:///v1", ""},
      {"file://localhost/v1", "file:///v1", ""},
      {"ssh://git@h:22/x", "ssh://git@h:22/x", "h"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    if (!c.href) {
      EXPECT_FALSE(u) << c.in << " read as " << serialise(*u);
      continue;
    }
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(serialise(*u), *c.href) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    // The serialisation reads back as itself.
    auto again = parse(serialise(*u));
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(serialise(*again), *c.href) << c.in;
  }
}

TEST(UrlReader, OriginAndPartsOfHttpAddresses) {
  struct OriginCase {
    std::string in, origin;
  } cases[] = {{"https://Host:443/v1", "https://host"},
               {"https://host:8443/v1/", "https://host:8443"},
               {"http://h:80/v1", "http://h"},
               {"http://[::1]:8080/v1", "http://[::1]:8080"},
               {"http://u@h:81/v1", "http://h:81"}};
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(origin(*u), c.origin);
  }
  auto u = parse("https://h/v1?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query, "");
  EXPECT_EQ(u->fragment, "");
  EXPECT_EQ(serialise(*u, /*with_fragment=*/false), "https://h/v1?");
  EXPECT_EQ(parse("https://host/v1/./")->path, "/v1/");
  EXPECT_EQ(parse("https://host/x/../v1")->path, "/v1");
  EXPECT_EQ(parse("http://0x7f.1/")->host_kind, HostKind::Ipv4);
  EXPECT_EQ(parse("http://0x7f.1/")->ipv4, 0x7F000001u);
  EXPECT_EQ(parse_host("Git.Example"), "git.example");
  EXPECT_EQ(parse_host("0x7f.1"), "127.0.0.1");
  EXPECT_EQ(parse_host("h:1"), std::nullopt);
}

TEST(UrlCoding, PercentAndFormCoding) {
  EXPECT_EQ(percent_decode("a%41%zz%4"), "aA%zz%4");
  EXPECT_EQ(percent_decode_strict("%2Fhome%2fx"), "/home/x");
  EXPECT_EQ(percent_decode_strict("a%4"), std::nullopt);
  EXPECT_EQ(percent_decode_strict("a%g0"), std::nullopt);
  EXPECT_EQ(percent_encode("a b/é~", "-_.!~*'()"), "a%20b%2F%C3%A9~");
  EXPECT_EQ(form_encode("a b&c=d*-._~"), "a+b%26c%3Dd*-._%7E");
  EXPECT_EQ(form_decode("a+b%2B%26"), "a b+&");
}

}  // namespace
}  // namespace orvu::core::url
