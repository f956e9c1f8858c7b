/*
 * Builds a per-font decoder that turns the bytes of PDF string operands into UTF-8. make_decoder
 * reads a font dictionary: a Type0 font becomes a CID font with two-byte codes, an /Encoding
 * /Differences array fills differences with code points from glyph names, and a /ToUnicode stream
 * is tokenized so that its bfchar and bfrange sections fill to_unicode with UTF-8 text. decode
 * then splits a string into codes of code_bytes bytes and tries to_unicode, then differences, then
 * WinAnsi for simple fonts only.
 */
#include "documents/internal/pdf_fonts.hpp"

#include <cctype>
#include <optional>
#include <vector>

namespace orvu::documents {

namespace {

// Encodes one code point as UTF-8, so 0xE9 takes the two-byte branch and gives 0xC3 0xA9;
// surrogates 0xD800..0xDFFF become U+FFFD, and values of 0x110000 and above append nothing.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16BE bytes, as ToUnicode maps write them, to UTF-8.
std::string utf16be_to_utf8(const std::string& b) {
  std::string out;
  // Reads two bytes per unit; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = (uint8_t(b[i]) << 8) | uint8_t(b[i + 1]);
    // A high surrogate followed by a low one forms one supplementary code point, e.g. D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; an unpaired surrogate falls through to
    // append_utf8, which writes U+FFFD.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      uint32_t lo = (uint8_t(b[i + 2]) << 8) | uint8_t(b[i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        // Together with the loop's own step this consumes all four bytes of the pair.
        i += 2;
        continue;
      }
    }
    append_utf8(out, u);
  }
  return out;
}

// The cp1252 characters of 0x80..0x9F; the rest of WinAnsi is Latin-1.
constexpr uint16_t WIN_ANSI_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes 0x80..0x9F go through the table, and an entry of 0 then falls under decode's 0x20 cutoff;
// every other byte is its own code point.
uint32_t win_ansi(uint8_t c) {
  if (c >= 0x80 && c < 0xA0) return WIN_ANSI_HIGH[c - 0x80];
  return c;
}

// Glyph names that Differences arrays commonly use beyond single letters and uniXXXX.
const std::map<std::string, uint32_t>& glyph_names() {
  static const std::map<std::string, uint32_t> names = {{"space", ' '},
                                                        {"exclam", '!'},
                                                        {"quotedbl", '"'},
                                                        {"numbersign", '#'},
                                                        {"dollar", '$'},
                                                        {"percent", '%'},
                                                        {"ampersand", '&'},
                                                        {"quotesingle", '\''},
                                                        {"quoteright", 0x2019},
                                                        {"parenleft", '('},
                                                        {"parenright", ')'},
                                                        {"asterisk", '*'},
                                                        {"plus", '+'},
                                                        {"comma", ','},
                                                        {"hyphen", '-'},
                                                        {"period", '.'},
                                                        {"slash", '/'},
                                                        {"zero", '0'},
                                                        {"one", '1'},
                                                        {"two", '2'},
                                                        {"three", '3'},
                                                        {"four", '4'},
                                                        {"five", '5'},
                                                        {"six", '6'},
                                                        {"seven", '7'},
                                                        {"eight", '8'},
                                                        {"nine", '9'},
                                                        {"colon", ':'},
                                                        {"semicolon", ';'},
                                                        {"less", '<'},
                                                        {"equal", '='},
                                                        {"greater", '>'},
                                                        {"question", '?'},
                                                        {"at", '@'},
                                                        {"bracketleft", '['},
                                                        {"backslash", '\\'},
                                                        {"bracketright", ']'},
                                                        {"underscore", '_'},
                                                        {"quoteleft", 0x2018},
                                                        {"braceleft", '{'},
                                                        {"bar", '|'},
                                                        {"braceright", '}'},
                                                        {"endash", 0x2013},
                                                        {"emdash", 0x2014},
                                                        {"bullet", 0x2022},
                                                        {"quotedblleft", 0x201C},
                                                        {"quotedblright", 0x201D},
                                                        {"degree", 0xB0},
                                                        {"fi", 0xFB01},
                                                        {"fl", 0xFB02},
                                                        {"mu", 0xB5},
                                                        {"plusminus", 0xB1},
                                                        {"copyright", 0xA9},
                                                        {"registered", 0xAE},
                                                        {"ellipsis", 0x2026}};
  return names;
}

std::optional<uint32_t> glyph_to_unicode(const std::string& name) {
  // A single ASCII letter names itself, so "A" is 0x41; other one-character names go to the table.
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) return name[0];
  auto& names = glyph_names();
  if (auto it = names.find(name); it != names.end()) return it->second;
  // Only the uniXXXX form with exactly four characters after "uni" is read as hex, e.g. "uni00E9"
  // gives 0xE9; std::stoul throws on a non-hex start, which yields no mapping.
  if (name.size() == 7 && name.rfind("uni", 0) == 0) {
    try {
      return static_cast<uint32_t>(std::stoul(name.substr(3), nullptr, 16));
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string hex_bytes(const std::string& token) {
  std::string out;
  // half holds the high nibble until its partner arrives; non-hex characters such as the angle
  // brackets and spaces are skipped and an odd last nibble is dropped, so "<4 1 7>" yields the
  // single byte 0x41.
  int half = -1;
  for (char c : token) {
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                        : -1;
    if (v < 0) continue;
    if (half < 0) {
      half = v;
    } else {
      out += static_cast<char>(half * 16 + v);
      half = -1;
    }
  }
  return out;
}

uint32_t code_of(const std::string& bytes) {
  uint32_t c = 0;
  // Big-endian: <0102> gives 0x0102; past four bytes the high bytes shift out of the 32-bit value.
  for (char b : bytes) c = (c << 8) | uint8_t(b);
  return c;
}

// The bfchar and bfrange sections of a ToUnicode map.
void read_to_unicode(const std::string& cmap, FontDecoder& f) {
  // Tokens kept are whole <...> hex strings with their brackets, [ and ], and words starting with
  // a letter; digits, slashes and whitespace are skipped, so the count before beginbfchar is lost
  // while a name such as /Registry still yields the word Registry.
  std::vector<std::string> toks;
  for (size_t i = 0; i < cmap.size();) {
    char c = cmap[i];
    if (c == '<') {
      size_t e = cmap.find('>', i);
      // An unclosed hex string ends tokenizing; the tokens read before it still count.
      if (e == std::string::npos) break;
      toks.push_back(cmap.substr(i, e - i + 1));
      i = e + 1;
    } else if (c == '[' || c == ']') {
      toks.emplace_back(1, c);
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t e = i;
      while (e < cmap.size() && std::isalnum(static_cast<unsigned char>(cmap[e]))) ++e;
      toks.push_back(cmap.substr(i, e - i));
      i = e;
    } else {
      ++i;
    }
  }
  bool width_set = false;
  // The first source code seen fixes code_bytes from its byte length (1 to 4); later codes of
  // other lengths do not change it.
  auto set_width = [&](const std::string& src) {
    if (!width_set && !src.empty() && src.size() <= 4) {
      f.code_bytes = static_cast<int>(src.size());
      width_set = true;
    }
  };
  // A range spanning more than 65536 codes, or with hi below lo, shrinks to its first code alone.
  constexpr uint32_t MAX_RANGE = 65536;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i] == "beginbfchar") {
      // Consumes source/destination pairs; a trailing unpaired token or a missing endbfchar ends
      // the loop after the last full pair.
      for (++i; i + 1 < toks.size() && toks[i] != "endbfchar"; i += 2) {
        std::string src = hex_bytes(toks[i]);
        set_width(src);
        f.to_unicode[code_of(src)] = utf16be_to_utf8(hex_bytes(toks[i + 1]));
      }
    } else if (toks[i] == "beginbfrange") {
      for (++i; i + 2 < toks.size() && toks[i] != "endbfrange";) {
        std::string lo_b = hex_bytes(toks[i]);
        set_width(lo_b);
        uint32_t lo = code_of(lo_b), hi = code_of(hex_bytes(toks[i + 1]));
        if (hi < lo || hi - lo > MAX_RANGE) hi = lo;
        // Array form: each destination goes to the next code from lo, entries beyond hi are read
        // but not stored, and i then moves past the ].
        if (toks[i + 2] == "[") {
          size_t k = i + 3;
          for (uint32_t c = lo; k < toks.size() && toks[k] != "]"; ++k, ++c)
            if (c <= hi) f.to_unicode[c] = utf16be_to_utf8(hex_bytes(toks[k]));
          i = k + 1;
        } else {
          // Single destination: it is the text for lo, and each following code adds its offset to
          // the last byte.
          std::string dst = hex_bytes(toks[i + 2]);
          for (uint32_t c = lo; c <= hi; ++c) {
            std::string d = dst;
            if (!d.empty()) {
              // The last byte counts up through the range.
              uint32_t last = uint8_t(d.back()) + (c - lo);
              d.back() = static_cast<char>(last & 0xFF);
              if (last > 0xFF && d.size() >= 2) d[d.size() - 2] += static_cast<char>(last >> 8);
            }
            f.to_unicode[c] = utf16be_to_utf8(d);
          }
          // Moves past lo, hi and dst to the next triple.
          i += 3;
        }
      }
    }
  }
}

}  // namespace

// Leftover bytes at the end that do not fill a whole code are dropped. A code in neither map
// yields the WinAnsi character of its low byte for a simple font, with results below 0x20 dropped,
// and nothing for a CID font.
std::string FontDecoder::decode(const std::string& s) const {
  std::string out;
  for (size_t i = 0; i + code_bytes <= s.size(); i += code_bytes) {
    uint32_t code = 0;
    for (int k = 0; k < code_bytes; ++k) code = (code << 8) | uint8_t(s[i + k]);
    if (auto it = to_unicode.find(code); it != to_unicode.end()) {
      out += it->second;
    } else if (auto d = differences.find(code); d != differences.end()) {
      append_utf8(out, d->second);
    } else if (!cid) {
      if (uint32_t u = win_ansi(uint8_t(code)); u >= 0x20) append_utf8(out, u);
    }
  }
  return out;
}

// A handle that is not a dictionary, such as the null a missing /Font entry gives, yields a
// decoder with its default members.
FontDecoder make_decoder(QPDFObjectHandle font) {
  FontDecoder f;
  if (!font.isDictionary()) return f;
  if (font.getKey("/Subtype").isNameAndEquals("/Type0")) {
    f.cid = true;
    f.code_bytes = 2;
  }
  QPDFObjectHandle enc = font.getKey("/Encoding");
  if (enc.isDictionary()) {
    QPDFObjectHandle diffs = enc.getKey("/Differences");
    if (diffs.isArray()) {
      // The array alternates start codes and names, so [32 /space /exclam] sets codes 32 and 33;
      // every name advances the code, even one glyph_to_unicode cannot map, and substr(1) drops
      // the name's leading slash.
      uint32_t code = 0;
      for (auto& item : diffs.getArrayAsVector()) {
        if (item.isInteger()) {
          code = static_cast<uint32_t>(item.getIntValue());
        } else if (item.isName()) {
          if (auto u = glyph_to_unicode(item.getName().substr(1))) f.differences[code] = *u;
          ++code;
        }
      }
    }
  }
  QPDFObjectHandle tu = font.getKey("/ToUnicode");
  if (tu.isStream()) {
    // A stream that fails to read or decode is ignored, keeping whatever Differences gave.
    try {
      auto data = tu.getStreamData();
      read_to_unicode(
          std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()), f);
      // A CID font keeps code_bytes 1 only when the map's first code was one byte; any other width
      // from the map becomes 2.
      if (f.cid && f.code_bytes != 1) f.code_bytes = 2;
    } catch (const std::exception&) {
    }
  }
  return f;
}

}  // namespace orvu::documents
