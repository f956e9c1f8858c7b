// Note text and chunking: HTML to text, and the chunker's headings, fences, blank-line closes
// and hard cuts.
#include <gtest/gtest.h>

#include "search/chunking.hpp"

namespace orvu::search {
namespace {

using Chunks = std::vector<std::pair<std::string, std::string>>;

// Flattens chunks to (heading, text) pairs so a whole result can be compared in one check.
Chunks chunks_of(std::string_view text) {
  Chunks out;
  for (const Chunk& c : chunk_markdown(text)) out.emplace_back(c.heading, c.text);
  return out;
}

TEST(HtmlToText, Table) {
  struct Case {
    const char* name;
    std::string_view html;
    std::string_view text;
  };
  // A close tag of any level ends a heading. An unclosed script stays as text, while a closed one,
  // or a comment, becomes a space. Entities are decoded once and only for the five shown, so
  // &amp;lt; yields &lt;. Blank space collapses, including a no-break space, blank lines drop, and
  // a tag name followed by a non-ASCII letter is not a heading.
  const Case cases[] = {
      {"heading with attributes and bold", R"(<h2 class="x">Setup <b>now</b></h2>)",
       "## Setup now"},
      {"heading closed by another level", "<h2>Setup</h3>after", "## Setup\nafter"},
      {"paragraphs", "<p>a</p><p>b</p>", "a\nb"},
      {"list with a missing close", "<ul><li>one</li><li>two</ul>", "- one\n- two"},
      {"script without a close stays text", "<script>var x = 1;", "var x = 1;"},
      {"script removed with its content", "a<script type=x>if (a<b) {}</script >b", "a b"},
      {"header is not head", "<header>top</header>", "top"},
      {"breaks", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"entities in order", "&lt;p&gt; &amp;lt; &quot;q&quot; &#39;s&#39; &copy; &#60;",
       "<p> &lt; \"q\" 's' &copy; &#60;"},
      {"white space collapsed", "  a \t b  \r\n\r\n   c\u00a0d  ", "a b\nc d"},
      {"comment", "x<!-- hidden -->y", "x y"},
      {"unicode letter after tag name", "<h1é>x</h1>", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_markdown_text(c.html), c.text);
  }
}

TEST(ChunkMarkdown, HeadingsAndFences) {
  struct Case {
    const char* name;
    std::string_view text;
    Chunks want;
  };
  // A heading with no body is replaced by the next one. A hash must be followed by a space; seven
  // hashes or a tab do not make a heading. Closing hashes are stripped, even the one in "C#".
  // Headings inside a fence, or after an unclosed one, stay as text. CRLF becomes LF, and empty or
  // blank text yields no chunk.
  const Case cases[] = {
      {"text before any heading", "intro\n# A\nbody", {{"", "intro"}, {"A", "body"}}},
      {"two headings in a row", "# A\n## B\nbody", {{"B", "body"}}},
      {"not headings", "#word\n####### seven\n#\ttab", {{"", "#word\n####### seven\n#\ttab"}}},
      {"hash and space empties the heading", "# A\nx\n# \ny", {{"A", "x"}, {"", "y"}}},
      {"indented heading", "  \t## Deep\nx", {{"Deep", "x"}}},
      {"closing hashes", "## Setup ##\nx\n## C#\ny", {{"Setup", "x"}, {"C", "y"}}},
      {"fenced block",
       "# A\n```\n# not a heading\n```\n# B\nx",
       {{"A", "```\n# not a heading\n```"}, {"B", "x"}}},
      {"unclosed fence", "~~~\n# no\n# still no", {{"", "~~~\n# no\n# still no"}}},
      {"crlf", "# A\r\nline one\r\nline two\r\n", {{"A", "line one\nline two"}}},
      {"empty and blank notes", "", {}},
      {"white space only", " \n\t\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunks_of(c.text), c.want);
  }
}

TEST(ChunkMarkdown, BlankLineClosesOnlyFromAThousandBytes) {
  // "x"*998 plus its line feed is 999 bytes: the blank line is appended.
  std::string text = std::string(998, 'x') + "\n\nafter";
  EXPECT_EQ(chunks_of(text).size(), 1u);
  // 999 x plus line feed is 1000 bytes: the blank line closes the chunk.
  text = std::string(999, 'x') + "\n\nafter";
  EXPECT_EQ(chunks_of(text), (Chunks{{"", std::string(999, 'x')}, {"", "after"}}));
}

TEST(ChunkMarkdown, HardCutsAtCharacterBoundaries) {
  // Text without blank lines is cut every 1000 bytes, so 5000 bytes make five equal chunks.
  auto five = chunks_of(std::string(5000, 'a'));
  ASSERT_EQ(five.size(), 5u);
  for (const auto& c : five) EXPECT_EQ(c.second.size(), 1000u);

  // A three-byte character at bytes 999..1001: the cut moves to byte 1002.
  std::string text = std::string(999, 'a') + "\u20ac" + std::string(1500, 'b');
  auto cut = chunks_of(text);
  ASSERT_GE(cut.size(), 2u);
  // The cut cannot fall inside a character, so it moves forward to the end of the three-byte
  // character: 999 + 3 = 1002 bytes.
  EXPECT_EQ(cut[0].second.size(), 1002u);
  EXPECT_EQ(cut[0].second.substr(999), "\u20ac");
}

TEST(ChunkMarkdown, ConvertedHtmlIsChunkedUnderItsHeadings) {
  // Converted HTML chunks like Markdown, and a list item keeps its "- " marker in the chunk text.
  auto c = chunks_of(html_to_markdown_text("<h1>Pump</h1><p>trips</p><h2>Seal</h2><li>leaks"));
  EXPECT_EQ(c, (Chunks{{"Pump", "trips"}, {"Seal", "- leaks"}}));
}

}  // namespace
}  // namespace orvu::search
