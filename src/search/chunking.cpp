/*
 * Turns HTML into plain text with Markdown-style headings and list lines, then cuts Markdown text
 * into chunks tagged with the heading above them. html_to_markdown_text applies regex passes in a
 * fixed order: hidden elements, headings, breaks, list items, then all remaining tags. It then
 * decodes six entities and rejoins each line's words with single spaces. chunk_markdown walks the
 * lines and tracks code fences so that '#' lines inside a fence never start a section. It closes a
 * chunk at a heading, at a blank line once 1000 bytes are collected, or by cutting near 1000 bytes
 * once more than 2000 are held.
 */
#include "search/chunking.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text.hpp"

namespace orvu::search {

namespace {

// RE2's \s and \b are ASCII-only; the rules mean Unicode white space and Unicode word
// boundaries, so both are spelled out. A boundary after a tag name is "the next character is
// not a word character", which is what (?:...) alternatives below express without lookahead.
#define WS                \
  "[\\t\\n\\x{0B}\\f\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
// Matches one character that is not a word character: letters, marks, decimal digits, connector
// punctuation and the zero-width joiners all count as word characters.
#define NOT_WORD "[^\\pL\\pM\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]"
#define HIDDEN "(?:script|style|head|noscript|template|svg)"

struct Patterns {
  // The lazy .*? stops at the nearest closing tag of any hidden name. '<scripts' fails the
  // NOT_WORD check and is left for the general tag pass.
  RE2 hidden{"(?is)<" HIDDEN "(?:" NOT_WORD ".*?)?</" WS "*" HIDDEN WS "*>"};
  // Group 1 is the level digit and group 2 is the inner HTML. The closing level does not have to
  // equal the opening one.
  RE2 heading{
      "(?is)<h([1-6])(?:>|[^>\\pL\\pM\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}][^>]*>)(.*?)</h[1-6]" WS
      "*>"};
  RE2 breaks{"(?i)<br" WS
             "*/?>|</(?:p|div|li|tr|section|article|table|ul|ol|blockquote|pre|figure)" WS "*>"};
  // Matches '<li>' or '<li' followed by attributes. '<link' does not match because 'n' is a word
  // character.
  RE2 items{"(?i)<li(?:>|[^>\\pL\\pM\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}][^>]*>)"};
  RE2 tags{"(?s)<[^>]+>"};
};

const Patterns& patterns() {
  // Compiled on first use. Function-local static initialisation is thread-safe in C++.
  static const Patterns p;
  return p;
}

void replace_all_with(std::string& text, const RE2& re, std::string_view with) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(with.data(), with.size()));
}

// The output is built separately, so replaced text is never searched again. Matches are taken left
// to right without overlap.
void replace_literal(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// Lines split at line feeds; a carriage return before a line feed is dropped, and a final line
// feed starts no further line.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The white-space-separated pieces of a line (Unicode White_Space).
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  const char* s = line.data();
  const auto n = static_cast<int32_t>(line.size());
  int32_t i = 0;
  int32_t word = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT moves i past one code point. An ill-formed sequence gives a negative c, which counts
    // as part of a word.
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word >= 0) {
      // at is where the white-space character begins, so the word ends just before it.
      out.push_back(line.substr(static_cast<size_t>(word), static_cast<size_t>(at - word)));
      word = -1;
    } else if (!space && word < 0) {
      word = at;
    }
  }
  if (word >= 0) out.push_back(line.substr(static_cast<size_t>(word)));
  return out;
}

// Headings by hand: the replacement repeats "#" as often as the opening tag's level says.
std::string replace_headings(const std::string& text, const RE2& re) {
  std::string out;
  out.reserve(text.size() + 16);
  re2::StringPiece input(text);
  re2::StringPiece m[3];
  size_t pos = 0;
  // m[1] is the level digit and m[2] the heading content. Each search resumes right after the
  // previous heading.
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    const auto start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text, pos, start - pos);
    // The heading is put on its own line, so chunk_markdown later sees '# ' at the start of a
    // line.
    out.push_back('\n');
    // For example, '3' - '0' gives three '#'.
    out.append(static_cast<size_t>(m[1][0] - '0'), '#');
    out.push_back(' ');
    out.append(m[2].data(), m[2].size());
    out.push_back('\n');
    pos = start + m[0].size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string html_to_markdown_text(std::string_view html) {
  const Patterns& p = patterns();
  std::string text(html);
  // Hidden elements go first, so headings or tags inside script or style text never reach the
  // output.
  replace_all_with(text, p.hidden, " ");
  text = replace_headings(text, p.heading);
  replace_all_with(text, p.breaks, "\n");
  replace_all_with(text, p.items, "\n- ");
  // Each tag becomes a space, so the words on either side stay apart.
  replace_all_with(text, p.tags, " ");
  replace_literal(text, "&nbsp;", " ");
  replace_literal(text, "&lt;", "<");
  replace_literal(text, "&gt;", ">");
  replace_literal(text, "&quot;", "\"");
  replace_literal(text, "&#39;", "'");
  // '&amp;' is decoded last, so '&amp;lt;' becomes '&lt;' and is not decoded a second time into
  // '<'.
  replace_literal(text, "&amp;", "&");
  std::string out;
  for_each_line(text, [&](std::string_view line) {
    auto words = words_of(line);
    // Lines without words are dropped, so the output has no blank lines.
    if (words.empty()) return;
    if (!out.empty()) out.push_back('\n');
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(words[i]);
    }
  });
  return out;
}

namespace {

// Byte counts. A blank line closes a chunk from 1000 collected bytes on. Above 2000 bytes, the
// first 1000 bytes (plus any trailing UTF-8 continuation bytes) are split off.
constexpr size_t BLANK_LINE_CLOSE = 1000;
constexpr size_t HARD_LIMIT = 2000;
constexpr size_t CUT_POINT = 1000;

bool is_fence(std::string_view t) {
  return t.size() >= 3 && (t.substr(0, 3) == "```" || t.substr(0, 3) == "~~~");
}

std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = core::trim_unicode_space(text);
  // Only the start offset of the trimmed view is used, so trailing space stays in place.
  return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
}

void finish_chunk(const std::string& heading, std::string_view collected,
                  std::vector<Chunk>& chunks) {
  std::string_view trimmed = core::trim_unicode_space(collected);
  // A heading followed by no text makes no chunk.
  if (!trimmed.empty()) chunks.push_back({heading, std::string(trimmed)});
}

}  // namespace

std::vector<Chunk> chunk_markdown(std::string_view text) {
  std::vector<Chunk> chunks;
  std::string collected;
  std::string heading;
  bool fence = false;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view t = trim_start(line);
    const bool fence_line = is_fence(t);
    bool test_heading = false;
    if (!fence && fence_line)
      fence = true;
    else if (fence && !fence_line)
      ;
    else if (!t.empty())
      test_heading = true;
    if (test_heading) {
      size_t n = 0;
      while (n < t.size() && t[n] == '#') ++n;
      // The heading needs one to six '#' and then a space. '## Intro' is a heading, but '#Intro'
      // and '####### x' are not. The size check guards t[n].
      if (n >= 1 && n <= 6 && t.size() > n && t[n] == ' ') {
        // The text collected so far closes under the previous heading before the new heading takes
        // over.
        finish_chunk(heading, collected, chunks);
        collected.clear();
        std::string_view h = core::trim_unicode_space(t.substr(n));
        while (!h.empty() && h.back() == '#') h.remove_suffix(1);
        heading = std::string(core::trim_unicode_space(h));
        fence = false;
        return;
      }
      // Reached on a closing fence line, which ends the fence, and on ordinary text outside a
      // fence.
      fence = false;
    }
    // The blank line that closes the chunk is itself not kept.
    if (collected.size() >= BLANK_LINE_CLOSE && core::trim_unicode_space(line).empty()) {
      finish_chunk(heading, collected, chunks);
      collected.clear();
      return;
    }
    collected.append(line);
    collected.push_back('\n');
    while (collected.size() > HARD_LIMIT) {
      size_t cut = CUT_POINT;
      // The cut moves forward past continuation bytes (10xxxxxx) so that no code point is split.
      while (cut < collected.size() && (static_cast<unsigned char>(collected[cut]) & 0xC0) == 0x80)
        ++cut;
      // Example: a single 4500-byte line makes 4501 bytes, and the splits leave 3501, then 2501,
      // then 1501 bytes.
      finish_chunk(heading, std::string_view(collected).substr(0, cut), chunks);
      collected.erase(0, cut);
    }
  });
  // Whatever remains closes under the last heading seen.
  finish_chunk(heading, collected, chunks);
  return chunks;
}

}  // namespace orvu::search
