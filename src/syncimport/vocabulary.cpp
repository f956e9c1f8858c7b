/*
 * Answers vocabulary questions by linear lookups in fixed constexpr tables (extensions, detail
 * tables, news words, group ranks) and does UTF-8 text work through ICU. Line counts keep a
 * per-line balance in a map keyed by views into repaired copies of both texts. Titles and the sort
 * order build on the same helpers: a title is trimmed or whitespace-collapsed text cut by
 * internal::utf8_prefix, and ordering lowercases titles through ICU on every comparison.
 */
#include "syncimport/vocabulary.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/internal/text_util.hpp"
#include "syncimport/report.hpp"

namespace orvu::syncimport {

namespace {

// This is the cap handed to internal::utf8_prefix for both column titles and content titles; an id
// title is returned uncut.
constexpr std::size_t TITLE_LENGTH = 80;

// These are compared with the ASCII-lowercased extension; a path with no dot is compared whole.
// For example, "notes.MD" gives "md", which matches, while "a.tar.gz" gives "gz", which does not.
constexpr std::array<std::string_view, 19> TEXT_EXTENSIONS = {
    "md",  "js",  "ts",  "py",  "sh",  "txt",  "htm",  "css",  "csv", "tsv",
    "xml", "svg", "yml", "ini", "cfg", "html", "json", "yaml", "toml"};

constexpr std::array<std::string_view, 8> DETAIL_TABLES = {
    "kb_links",        "kb_embeddings",    "chat_messages",       "spine_ops_log",
    "teaching_events", "pending_kb_links", "investigation_links", "chat_session_summaries"};

struct NewsWords {
  std::string_view table, group, noun;
};
// The first entry with a matching table wins; any table not listed falls back to OTHER_GROUP and
// OTHER_NOUN.
constexpr std::array<NewsWords, 21> NEWS_WORDS = {{
    {"equipment_registry", "model", "machine"},
    {"spine_slots", "model", "subsystem"},
    {"spine_ops_log", "model", "model change"},
    {"knowledge_indexes", "model", "index"},
    {"system_indexes", "model", "system index"},
    {"ontology_nodes", "model", "model node"},
    {"kb_documents", "knowledge", "document"},
    {"kb_nodes", "knowledge", "node"},
    {"kb_links", "knowledge", "link"},
    {"kb_embeddings", "knowledge", "embedding"},
    {"kb_reviews", "knowledge", "review"},
    {"inferred_files", "knowledge", "inferred file"},
    {"pending_kb_links", "knowledge", "pending link"},
    {"teaching_events", "knowledge", "teaching"},
    {"investigations", "cases", "case"},
    {"investigation_links", "cases", "case link"},
    {"chat_sessions", "chats", "chat"},
    {"chat_messages", "chats", "message"},
    {"chat_attachments", "chats", "attachment"},
    {"chat_session_summaries", "chats", "chat summary"},
    {"workflow_profiles", "profiles", "profile"},
}};
constexpr std::string_view OTHER_GROUP = "files";
constexpr std::string_view OTHER_NOUN = "file";

// A group's rank is its index here; an unlisted group ranks 6, after every listed one.
constexpr std::array<std::string_view, 6> GROUP_RANKS = {"knowledge", "model",    "cases",
                                                         "files",     "profiles", "chats"};

constexpr std::array<std::string_view, 4> TITLE_COLUMNS = {"title", "name", "original_name",
                                                           "filename"};
constexpr std::array<std::string_view, 3> NEVER_CHANGED = {"updated_at", "created_at", "version"};

const NewsWords* news_words(std::string_view table) {
  for (const NewsWords& w : NEWS_WORDS)
    if (w.table == table) return &w;
  return nullptr;
}

// Splits at '\n' and drops one '\r' only before a '\n'. A trailing newline adds no empty last
// line, but inner empty lines stay: "a\r\n\nb\n" gives {"a", "", "b"}. The views point into text,
// which must outlive them.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos)
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The text's words (split at Unicode White_Space) joined by single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  // Leading and trailing white space vanish because a space is emitted only before a later word
  // and only once out is non-empty: " a \t b " gives "a b".
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    // An invalid sequence gives a negative c and is copied through as raw bytes rather than
    // treated as a space.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

int group_rank(std::string_view group) {
  for (std::size_t i = 0; i < GROUP_RANKS.size(); ++i)
    if (GROUP_RANKS[i] == group) return static_cast<int>(i);
  return static_cast<int>(GROUP_RANKS.size());
}

}  // namespace

bool is_text_file(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string ext =
      core::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  return std::find(TEXT_EXTENSIONS.begin(), TEXT_EXTENSIONS.end(), ext) != TEXT_EXTENSIONS.end();
}

// Both inputs are repaired to UTF-8 first. The map keys are views into old_text and new_text,
// which live until the return. For example, old "a\nb\nb" and new "b\na\nc" give the balances a 0,
// b −1, c +1, so one line added and one removed.
LineCounts count_changed_lines(std::string_view old_bytes, std::string_view new_bytes) {
  const std::string old_text = core::utf8_lossy(old_bytes);
  const std::string new_text = core::utf8_lossy(new_bytes);
  std::map<std::string_view, std::int64_t> balance;  // new count minus old count
  for (std::string_view line : text_lines(old_text)) balance[line] -= 1;
  for (std::string_view line : text_lines(new_text)) balance[line] += 1;
  LineCounts out;
  for (const auto& [line, n] : balance) {
    if (n > 0) out.lines_added += static_cast<std::uint64_t>(n);
    if (n < 0) out.lines_removed += static_cast<std::uint64_t>(-n);
  }
  return out;
}

bool is_detail_table(std::string_view table) {
  return std::find(DETAIL_TABLES.begin(), DETAIL_TABLES.end(), table) != DETAIL_TABLES.end();
}

std::string_view news_group(std::string_view table) {
  const NewsWords* w = news_words(table);
  return w ? w->group : OTHER_GROUP;
}

std::string_view news_noun(std::string_view table) {
  const NewsWords* w = news_words(table);
  return w ? w->noun : OTHER_NOUN;
}

// The title columns are tried in TITLE_COLUMNS order; one that is blank after trimming falls
// through to the next column.
std::string record_title(const nlohmann::json& row) {
  for (std::string_view column : TITLE_COLUMNS) {
    if (auto text = str_field(row, column)) {
      const std::string_view trimmed = core::trim_unicode_space(*text);
      if (!trimmed.empty()) return internal::utf8_prefix(trimmed, TITLE_LENGTH);
    }
  }
  if (auto content = str_field(row, "content")) {
    const std::string words = collapse_white_space(*content);
    if (!words.empty()) return internal::utf8_prefix(words, TITLE_LENGTH);
  }
  if (auto id = str_field(row, "id")) return *id;
  return "record";
}

// Names come from both rows, and a non-object row contributes none. std::set yields byte order,
// and each remaining name is compared through json_equal_opt on member of each row, so a column
// present on only one side is compared against that absence.
std::vector<std::string> changed_fields(std::span<const std::string_view> ignored,
                                        const nlohmann::json& local,
                                        const nlohmann::json& incoming) {
  std::set<std::string> names;
  for (const nlohmann::json* row : {&local, &incoming})
    if (row->is_object())
      for (auto it = row->begin(); it != row->end(); ++it) names.insert(it.key());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (std::find(ignored.begin(), ignored.end(), name) != ignored.end()) continue;
    if (std::find(NEVER_CHANGED.begin(), NEVER_CHANGED.end(), name) != NEVER_CHANGED.end())
      continue;
    if (!json_equal_opt(member(local, name), member(incoming, name))) out.push_back(name);
  }
  return out;
}

// The root locale applies no language-specific rules, so the same text lowercases the same way
// everywhere.
std::string unicode_lower(std::string_view text) {
  const std::string valid = core::utf8_lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Lowercasing runs on every call; rows that tie on rank, table and lowercased title compare as
// equivalent.
bool news_group_order(const ChangeRow& a, const ChangeRow& b) {
  const int ra = group_rank(a.group), rb = group_rank(b.group);
  if (ra != rb) return ra < rb;
  if (a.table != b.table) return a.table < b.table;
  return unicode_lower(a.title) < unicode_lower(b.title);
}

}  // namespace orvu::syncimport
