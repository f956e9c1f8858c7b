// The address, key-transport and failure-text rules, and the UTF-8 stream decoder.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "ownmodel/internal/utf8_stream.hpp"
#include "ownmodel/requests.hpp"
#include "ownmodel/window.hpp"

namespace orvu::ownmodel {
namespace {

// Turns a refusal into "error: " plus its message, checking it is of kind Other, so one table can
// hold both normalised and refused inputs.
std::string normalised_or_error(const std::string& text) {
  try {
    return normalize_base_url(text);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Other);
    return "error: " + e.display();
  }
}

// Trimming covers Unicode spaces as well as ASCII, and trailing slashes go. The scheme's case, the
// host's case and an explicit default port are kept as typed. Credentials are checked before the
// query rule, and the scheme check catches bare host:port input.
TEST(BaseAddress, NormalisedOrRefusedWithItsMessage) {
  const std::string unusable =
      "error: That is not an address Orvu can use. It starts with http:// or https://";
  const std::string scheme = "error: The address must start with http:// or https://";
  const std::string credentials = "error: Put the key in the key field, not in the address.";
  const std::string query =
      "error: The address cannot have ? or # in it. Use the server's base address, usually "
      "ending in /v1.";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HTTPS://Host:443/v1/", "HTTPS://Host:443/v1"},
      {"  https://host/v1//  ", "https://host/v1"},
      {"\u00a0http://localhost:8080/v1\u2003", "http://localhost:8080/v1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://example.com/openai/v1", "https://example.com/openai/v1"},
      {"https://bücher.example/v1", "https://bücher.example/v1"},
      {"host/v1", unusable},
      {"", unusable},
      {"   ", unusable},
      {"http://", unusable},
      {"http://exa mple.com/v1", unusable},
      {"http://[::1/v1", unusable},
      {"http://host:99999/v1", unusable},
      {"http://host:8a/v1", unusable},
      {"http://256.0.0.1/v1", unusable},
      {"ftp://host/v1", scheme},
      {"localhost:8080/v1", scheme},  // "localhost" reads as a scheme
      {"file:///v1", scheme},
      {"https://user@host/v1", credentials},
      {"https://user:pw@host/v1", credentials},
      {"https://:pw@host/v1", credentials},
      {"https://user@host/v1?x=1", credentials},  // credentials are looked at first
      {"https://host/v1?", query},
      {"https://host/v1#", query},
      {"https://host/v1?a=b", query},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised_or_error(c.in), c.out) << c.in;
}

TEST(BaseAddress, DisplayName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HTTPS://Host:443/v1", "host"},
      {"http://localhost:8080/v1", "localhost:8080"},
      {"http://LOCALHOST:80/v1", "localhost"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"http://[0:0:0:0:0:0:0:1]/v1", "[::1]"},
      {"http://0x7f.1:8080/v1", "127.0.0.1:8080"},
      {"https://bücher.example/v1", "xn--bcher-kva.example"},
      {"not an address", "the model's server"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_display_name(c.in), c.out) << c.in;
}

// Plain http with a key is allowed only to loopback forms: any 127 address, localhost in any case,
// ::1, mapped IPv4 loopback and the one-number form. Lookalike names do not count. https, or no
// key, is always allowed.
TEST(KeyTransport, KeyOnlyOverHttpsOrToThisComputer) {
  struct Case {
    std::string url;
    bool has_key;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.2:8080/v1", true, true},
      {"http://LOCALHOST/v1", true, true},
      {"http://[::1]/v1", true, true},
      {"http://[::ffff:127.0.0.1]/v1", true, true},
      {"http://2130706433/v1", true, true},  // 127.0.0.1 as one number
      {"http://192.168.1.5/v1", true, false},
      {"http://[::ffff:192.168.1.5]/v1", true, false},
      {"http://localhost.example.com/v1", true, false},
      {"http://myhost/v1", true, false},
      {"https://192.168.1.5/v1", true, true},
      {"HTTPS://example.com/v1", true, true},
      {"http://192.168.1.5/v1", false, true},
      {"http://example.com/v1", false, true},
  };
  for (const auto& c : cases) {
    bool allowed = true;
    try {
      check_key_transport(c.url, c.has_key);
    } catch (const AppError& e) {
      allowed = false;
      EXPECT_EQ(e.display(),
                "Orvu will not send a key over http:// to another computer, where anyone on the "
                "network could read it. Use https://, or leave the key empty.");
    }
    EXPECT_EQ(allowed, c.allowed) << c.url << " key=" << c.has_key;
  }
  // A private-network address and text that does not parse are both not local.
  EXPECT_FALSE(is_local_host("http://10.0.0.1/v1"));
  EXPECT_FALSE(is_local_host("garbage"));
}

// A certificate problem anywhere in the cause list, the second entry included, wins over the error
// kind. Only without one does the kind choose the timeout, unreachable or lost-connection text.
TEST(FailureTexts, ClassifiedByCauseThenKind) {
  using K = RequestError::Kind;
  struct Case {
    RequestError error;
    std::string text;
  } cases[] = {
      {{K::Connect, {"SSL certificate problem: self-signed certificate", "x"}},
       "h:1 uses a certificate this computer does not trust. If it is your company's own server, "
       "ask IT to install the company's certificate on this computer."},
      {{K::Timeout, {"outer", "UnknownIssuer"}},
       "h:1 uses a certificate this computer does not trust. If it is your company's own server, "
       "ask IT to install the company's certificate on this computer."},
      {{K::Lost, {"Invalid Peer certificate"}},
       "h:1 uses a certificate this computer does not trust. If it is your company's own server, "
       "ask IT to install the company's certificate on this computer."},
      {{K::Timeout, {"Operation timed out"}}, "h:1 did not answer in time."},
      {{K::Connect, {"Connection refused"}},
       "Orvu could not reach h:1. Is the model's server running, and is the address right?"},
      {{K::Lost, {"Server returned nothing"}}, "Orvu lost the connection to h:1."},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_request_error("h:1", c.error), c.text);
}

// Wording about tools gives NoTools even on 413, and matching ignores case, as with --JINJA. A
// bare 413 is ContextFull. Context wording on 400 gives ContextFull. Statuses 302 and 600, a 401,
// and a 503 about a long prompt give None.
TEST(FailureTexts, RefusalCause) {
  const std::string long_body = std::string(20000, 'x') + " context length";
  struct Case {
    std::uint16_t status;
    std::string body;
    RefusalCause cause;
  } cases[] = {
      {413, "", RefusalCause::ContextFull},
      {413, "model does not support tools", RefusalCause::NoTools},
      {400, "Start the server with --JINJA", RefusalCause::NoTools},
      {500, "tool calling is not supported", RefusalCause::NoTools},
      {503, "the prompt is too long", RefusalCause::None},
      {400, "This model's maximum context length is 4096 tokens", RefusalCause::ContextFull},
      {400, "max_new_tokens must be below 10", RefusalCause::ContextFull},
      {401, "invalid api key", RefusalCause::None},
      {302, "context length", RefusalCause::None},
      {600, "context length", RefusalCause::None},
      {400, long_body, RefusalCause::ContextFull},  // the caller cuts bodies, not this rule
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_cause(c.status, c.body), c.cause) << c.status << " " << c.body.size();
  // Only the two named causes have a text; None gives no text at all.
  EXPECT_EQ(refusal_cause_text(RefusalCause::ContextFull), "context_full");
  EXPECT_EQ(refusal_cause_text(RefusalCause::NoTools), "no_tools");
  EXPECT_EQ(refusal_cause_text(RefusalCause::None), std::nullopt);
}

// A name without a tag is completed with :latest before an exact, case-sensitive comparison, so q
// matches q:latest but not q:7b.
TEST(ModelNames, CompletedWithLatestBeforeComparing) {
  EXPECT_TRUE(model_names_match("m", "m"));
  EXPECT_TRUE(model_names_match("m:latest", "m"));
  EXPECT_TRUE(model_names_match("q:latest", "q"));
  EXPECT_FALSE(model_names_match("m:7b", "m"));
  EXPECT_FALSE(model_names_match("M:latest", "m"));
  EXPECT_TRUE(model_names_match("m:7b", "m:7b"));
  EXPECT_FALSE(model_names_match("q:latest", "q:7b"));
}

// Feeds the pieces and collects the text of each, then the final flush.
std::vector<std::string> decode_pieces(const std::vector<std::string>& pieces) {
  // The last entry is what finish() returns, so a partial character left at the end shows up
  // there.
  Utf8StreamDecoder d;
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(d.feed(p));
  out.push_back(d.finish());
  return out;
}

// The decoder holds an incomplete trailing sequence back until the next feed. A valid but cut
// prefix becomes one replacement character, while bytes that cannot start or continue a sequence
// become one each.
TEST(Utf8Stream, NeverSplitsACharacterAndReplacesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> texts;  // per piece, then the flush
  } cases[] = {
      // A character cut across pieces comes whole at the start of the next one.
      {{"ab\xE2\x82",
        "\xAC"
        "cd"},
       {"ab",
        "\xE2\x82\xAC"
        "cd",
        ""}},
      {{"\xF0", "\x9F", "\x98", "\x80!"}, {"", "", "", "\xF0\x9F\x98\x80!", ""}},
      // A body that ends inside a character: one U+FFFD in the flush.
      {{"ok\xE2\x82"}, {"ok", R}},
      // A stray byte mid-piece: one U+FFFD, and decoding goes on.
      {{"a\xFF"
        "b"},
       {"a" + R + "b", ""}},
      // A truncated sequence followed by ASCII is one replacement, not one per byte.
      {{"\xE2\x82"
        "A"},
       {R + "A", ""}},
      {{"\xE2",
        "\x82"
        "A"},
       {"", R + "A", ""}},
      // Surrogates and overlongs: one replacement per byte (their second byte is out of range).
      {{"\xED\xA0\x80"}, {R + R + R, ""}},
      {{"\xC0\xAF"}, {R + R, ""}},
      {{"\xF4\x90\x80\x80"}, {R + R + R + R, ""}},
      // A carried lead byte meeting a new lead byte.
      {{"\xE2", "\xE2\x82\xAC"}, {"", R + "\xE2\x82\xAC", ""}},
      {{"caf\xC3", "\xA9"}, {"caf", "\xC3\xA9", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_pieces(c.pieces), c.texts);
  // The one-shot decoder follows the same rule as finish(): a cut character at the end becomes one
  // replacement character.
  EXPECT_EQ(decode_utf8_lossy("x\xE2\x82"), "x" + R);
}

}  // namespace
}  // namespace orvu::ownmodel
