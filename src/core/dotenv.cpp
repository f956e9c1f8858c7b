/*
 * Fills unset environment variables from the nearest .env file. find_dotenv walks up from the
 * start folder, read_file_if loads the file, and normalise turns CRLF into LF. apply then sets
 * each entry that Parser yields, using setenv without overwriting. Parser is a cursor over a
 * string_view: each next() skips blank and comment lines and returns one entry, Done, or
 * Malformed, and apply stops at the first result that is not an entry. Every failure, thrown or
 * returned, ends loading without an error.
 */
#include "core/dotenv.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs.hpp"

namespace orvu::core {

namespace {

namespace fs = std::filesystem;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// Reads the file's entries one by one; each call consumes one or more lines.
class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser. In apply the normalised string is a
  // temporary that lives until apply returns.
  explicit Parser(std::string_view text) : text_(text) {}

  struct Entry {
    std::string name;
    std::string value;
  };

  enum class Step { Entry, Done, Malformed };

  Step next(Entry& out) {
    while (pos_ < text_.size()) {
      skip_blanks();
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (text_[pos_] == '#') {
        skip_to_line_end();
        skip_line_end();
        continue;
      }
      // A failed read leaves pos_ in the middle of a line. The caller therefore treats Malformed
      // as final rather than calling next again.
      return read_entry(out) ? Step::Entry : Step::Malformed;
    }
    return Step::Done;
  }

 private:
  bool at_line_end() const { return pos_ == text_.size() || text_[pos_] == '\n'; }
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
  }
  void skip_line_end() {
    // At the end of the text this does nothing, which lets the loop in next terminate.
    if (pos_ < text_.size()) ++pos_;
  }

  bool read_entry(Entry& out) {
    constexpr std::string_view EXPORT = "export";
    // "export" counts as a keyword only when a blank follows it. "export=1" sets a variable named
    // "export", and "exportX=1" sets "exportX".
    if (text_.substr(pos_, EXPORT.size()) == EXPORT && pos_ + EXPORT.size() < text_.size() &&
        is_blank(text_[pos_ + EXPORT.size()])) {
      pos_ += EXPORT.size();
      skip_blanks();
    }
    const std::size_t name_start = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    if (pos_ == name_start) return false;
    out.name = std::string(text_.substr(name_start, pos_ - name_start));
    skip_blanks();
    // A name must be followed, after optional blanks, by '='; a bare "NAME" line is malformed.
    if (pos_ == text_.size() || text_[pos_] != '=') return false;
    ++pos_;

    const std::size_t after_equals = pos_;
    skip_blanks();
    std::optional<std::string> value;
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      value = read_single_quoted();
    } else if (pos_ < text_.size() && text_[pos_] == '"') {
      value = read_double_quoted();
    } else {
      // The cursor is rewound to just after '=', and read_unquoted trims the leading blanks
      // itself.
      pos_ = after_equals;
      value = read_unquoted();
    }
    // A NUL would silently cut the value short once setenv sees it as a C string, so such an entry
    // is malformed instead.
    if (!value || value->find('\0') != std::string::npos) return false;
    out.value = std::move(*value);
    return true;
  }

  // After a closing quote only blanks and a comment may follow.
  bool rest_of_line_is_empty() {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '#') skip_to_line_end();
    if (!at_line_end()) return false;
    skip_line_end();
    return true;
  }

  std::optional<std::string> read_single_quoted() {
    // The search runs across newlines, so a single-quoted value may span lines and keeps
    // backslashes as written.
    const std::size_t close = text_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    // For example, "A='x' y" fails here because text other than a comment follows the closing
    // quote.
    if (!rest_of_line_is_empty()) return std::nullopt;
    return value;
  }

  std::optional<std::string> read_double_quoted() {
    std::string value;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        if (!rest_of_line_is_empty()) return std::nullopt;
        return value;
      }
      // A backslash as the very last character is kept literally; the loop then ends without a
      // closing quote and returns none.
      if (c != '\\' || pos_ + 1 == text_.size()) {
        value += c;
        continue;
      }
      const char e = text_[++pos_];
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case '\\':
        case '"':
        case '\'':
        case '$':
          value += e;
          break;
        default:
          // Unknown escapes stay as written, so Windows paths survive.
          value += '\\';
          value += e;
      }
    }
    return std::nullopt;  // no closing quote
  }

  std::string read_unquoted() {
    const std::size_t start = pos_;
    skip_to_line_end();
    std::string_view raw = text_.substr(start, pos_ - start);
    skip_line_end();
    // The scan starts at 1, so only a '#' that follows a blank starts a comment. "A=#x" gives
    // "#x", "A=x#y" gives "x#y", and "A=x #y" gives "x".
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '#' && is_blank(raw[i - 1])) {
        raw = raw.substr(0, i);
        break;
      }
    }
    while (!raw.empty() && is_blank(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
    return std::string(raw);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// CRLF files read as LF files; a UTF-8 byte-order mark is dropped.
std::string normalise(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, and a lone CR is kept. This also applies inside
    // quoted values, so a multi-line value gets LF endings.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void apply(std::string_view text) {
  Parser parser(text);
  Parser::Entry entry;
  // With overwrite 0, a variable already in the environment wins, and so does the file's first
  // line for a repeated name. Entries set before a malformed line stay set.
  while (parser.next(entry) == Parser::Step::Entry) {
    ::setenv(entry.name.c_str(), entry.value.c_str(), /*overwrite=*/0);
  }
}

std::optional<fs::path> find_dotenv(const fs::path& start_dir) {
  std::error_code ec;
  // A relative start is resolved against the working folder, and lexical normalising removes "."
  // and ".." before the walk upward.
  fs::path dir = fs::absolute(start_dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  // "/a/b/" names the same folder as "/a/b"; without this it would be looked at twice.
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  while (true) {
    fs::path candidate = dir / ".env";
    // An unreadable folder is no reason to stop looking further up.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    fs::path parent = dir.parent_path();
    // The root's parent is the root itself, which ends the walk there.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace

void load_dotenv_from(const std::filesystem::path& start_dir) {
  try {
    const auto path = find_dotenv(start_dir);
    if (!path) return;
    const auto text = read_file_if(*path);
    if (!text) return;
    apply(normalise(*text));
  } catch (...) {
    // Start-up goes on without the file, whatever went wrong.
  }
}

void load_dotenv() {
  try {
    std::error_code ec;
    // The error_code form is used so that a deleted working folder returns quietly instead of
    // throwing.
    const fs::path cwd = fs::current_path(ec);
    if (ec) return;
    load_dotenv_from(cwd);
  } catch (...) {
  }
}

}  // namespace orvu::core
