#include "documents/pdf_parser.hpp"

#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>
// Buffers as std::shared_ptr, the interface qpdf keeps from version 11 on.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "core/error.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace {

constexpr int MAX_FORM_DEPTH = 3;
constexpr size_t MAX_PAGE_TEXT = 16u << 20;
constexpr int IMAGE_LIMIT = 1;
constexpr int VECTOR_LIMIT = 60;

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
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = (uint8_t(b[i]) << 8) | uint8_t(b[i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      uint32_t lo = (uint8_t(b[i + 2]) << 8) | uint8_t(b[i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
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
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) return name[0];
  auto& names = glyph_names();
  if (auto it = names.find(name); it != names.end()) return it->second;
  if (name.size() == 7 && name.rfind("uni", 0) == 0) {
    try {
      return static_cast<uint32_t>(std::stoul(name.substr(3), nullptr, 16));
    } catch (...) {
    }
  }
  return std::nullopt;
}

// How one font's codes become text.
struct FontDecoder {
  int code_bytes = 1;
  std::map<uint32_t, std::string> to_unicode;
  std::map<uint32_t, uint32_t> differences;
  bool cid = false;

  std::string decode(const std::string& s) const {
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
};

std::string hex_bytes(const std::string& token) {
  std::string out;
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
  for (char b : bytes) c = (c << 8) | uint8_t(b);
  return c;
}

// The bfchar and bfrange sections of a ToUnicode map.
void read_to_unicode(const std::string& cmap, FontDecoder& f) {
  std::vector<std::string> toks;
  for (size_t i = 0; i < cmap.size();) {
    char c = cmap[i];
    if (c == '<') {
      size_t e = cmap.find('>', i);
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
  auto set_width = [&](const std::string& src) {
    if (!width_set && !src.empty() && src.size() <= 4) {
      f.code_bytes = static_cast<int>(src.size());
      width_set = true;
    }
  };
  constexpr uint32_t MAX_RANGE = 65536;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i] == "beginbfchar") {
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
        if (toks[i + 2] == "[") {
          size_t k = i + 3;
          for (uint32_t c = lo; k < toks.size() && toks[k] != "]"; ++k, ++c)
            if (c <= hi) f.to_unicode[c] = utf16be_to_utf8(hex_bytes(toks[k]));
          i = k + 1;
        } else {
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
          i += 3;
        }
      }
    }
  }
}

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
    try {
      auto data = tu.getStreamData();
      read_to_unicode(
          std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()), f);
      if (f.cid && f.code_bytes != 1) f.code_bytes = 2;
    } catch (const std::exception&) {
    }
  }
  return f;
}

// One pass over a content stream and the forms it draws.
class Walker : public QPDFObjectHandle::ParserCallbacks {
 public:
  enum class Mode { Text, Pictures };
  Walker(Mode mode, QPDFObjectHandle resources, int depth, Walker* root)
      : mode_(mode), resources_(resources), depth_(depth), root_(root ? root : this) {}

  void handleObject(QPDFObjectHandle obj) override {
    if (root_->done) return;
    if (obj.isInlineImage()) {
      if (mode_ == Mode::Pictures) ++root_->images;
      operands_.clear();
      return;
    }
    if (!obj.isOperator()) {
      operands_.push_back(obj);
      return;
    }
    std::string op = obj.getOperatorValue();
    if (mode_ == Mode::Text)
      text_op(op);
    else
      picture_op(op);
    operands_.clear();
    if (mode_ == Mode::Pictures && depth_ == 0 &&
        (root_->images >= IMAGE_LIMIT || root_->vectors >= VECTOR_LIMIT))
      root_->done = true;
  }
  void handleEOF() override {}

  std::string text;
  int images = 0;
  int vectors = 0;
  bool done = false;

 private:
  QPDFObjectHandle xobject(const std::string& name) {
    QPDFObjectHandle xo =
        resources_.isDictionary() ? resources_.getKey("/XObject") : QPDFObjectHandle::newNull();
    return xo.isDictionary() ? xo.getKey(name) : QPDFObjectHandle::newNull();
  }

  void enter_form(QPDFObjectHandle form) {
    if (depth_ >= MAX_FORM_DEPTH + 1) return;
    QPDFObjectHandle res = form.getDict().getKey("/Resources");
    Walker inner(mode_, res.isDictionary() ? res : resources_, depth_ + 1, root_);
    try {
      QPDFObjectHandle::parseContentStream(form, &inner);
    } catch (const std::exception&) {
    }
    if (mode_ == Mode::Text) text_break(inner.text);
  }

  void draw(const std::string& name) {
    QPDFObjectHandle x = xobject(name);
    if (!x.isStream()) return;
    QPDFObjectHandle subtype = x.getDict().getKey("/Subtype");
    if (subtype.isNameAndEquals("/Image")) {
      if (mode_ == Mode::Pictures) ++root_->images;
    } else if (subtype.isNameAndEquals("/Form") && depth_ <= MAX_FORM_DEPTH) {
      enter_form(x);
    }
  }

  void picture_op(const std::string& op) {
    static const char* const painting[] = {"S", "s", "f", "F", "f*", "B", "B*", "b", "b*", "sh"};
    for (const char* p : painting)
      if (op == p) {
        ++root_->vectors;
        return;
      }
    if (op == "Do" && !operands_.empty() && operands_.back().isName())
      draw(operands_.back().getName());
  }

  // Text: a line ends where the baseline moves, a gap where a kerning jump is wide.
  void text_break(const std::string& piece) {
    if (piece.empty() || text.size() > MAX_PAGE_TEXT) return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += piece;
  }

  void show(const std::string& s) {
    if (text.size() > MAX_PAGE_TEXT) return;
    if (font_ == nullptr) font_ = &decoder_for("");
    std::string piece = font_->decode(s);
    if (piece.empty()) return;
    if (pending_line_ && !text.empty() && text.back() != '\n')
      text += '\n';
    else if (pending_space_ && !text.empty() && text.back() != ' ' && text.back() != '\n')
      text += ' ';
    pending_line_ = pending_space_ = false;
    text += piece;
  }

  FontDecoder& decoder_for(const std::string& name) {
    auto it = fonts_.find(name);
    if (it != fonts_.end()) return it->second;
    QPDFObjectHandle fonts =
        resources_.isDictionary() ? resources_.getKey("/Font") : QPDFObjectHandle::newNull();
    QPDFObjectHandle font =
        fonts.isDictionary() && !name.empty() ? fonts.getKey(name) : QPDFObjectHandle::newNull();
    return fonts_.emplace(name, make_decoder(font)).first->second;
  }

  double num(size_t i) {
    if (i >= operands_.size() || !operands_[i].isNumber()) return 0;
    return operands_[i].getNumericValue();
  }

  void move_to(double y) {
    if (std::fabs(y - line_y_) > 0.5) pending_line_ = true;
    line_y_ = y;
  }

  void text_op(const std::string& op) {
    if (op == "BT") {
      move_to(0);
    } else if (op == "Tf" && operands_.size() >= 2 && operands_[0].isName()) {
      font_ = &decoder_for(operands_[0].getName());
    } else if ((op == "Td" || op == "TD") && operands_.size() >= 2) {
      if (num(1) != 0)
        move_to(line_y_ + num(1));
      else if (num(0) > 0)
        pending_space_ = true;
    } else if (op == "Tm" && operands_.size() >= 6) {
      move_to(num(5));
      pending_space_ = true;
    } else if (op == "T*") {
      pending_line_ = true;
    } else if (op == "Tj" && !operands_.empty() && operands_[0].isString()) {
      show(operands_[0].getStringValue());
    } else if ((op == "'" || op == "\"") && !operands_.empty() && operands_.back().isString()) {
      pending_line_ = true;
      show(operands_.back().getStringValue());
    } else if (op == "TJ" && !operands_.empty() && operands_[0].isArray()) {
      for (auto& item : operands_[0].getArrayAsVector()) {
        if (item.isString())
          show(item.getStringValue());
        else if (item.isNumber() && item.getNumericValue() < -200)
          pending_space_ = true;
      }
    } else if (op == "Do" && !operands_.empty() && operands_.back().isName()) {
      draw(operands_.back().getName());
    }
  }

  Mode mode_;
  QPDFObjectHandle resources_;
  int depth_;
  Walker* root_;
  std::vector<QPDFObjectHandle> operands_;
  std::map<std::string, FontDecoder> fonts_;
  FontDecoder* font_ = nullptr;
  double line_y_ = 0;
  bool pending_line_ = false;
  bool pending_space_ = false;
};

}  // namespace

struct PdfObjects::Impl {
  QPDF pdf;
  std::vector<QPDFPageObjectHelper> pages;
};

PdfObjects::PdfObjects(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  try {
    impl_->pdf.setSuppressWarnings(true);
    impl_->pdf.setAttemptRecovery(true);
    impl_->pdf.processFile(path.c_str());
    impl_->pages = QPDFPageDocumentHelper(impl_->pdf).getAllPages();
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format(FAILED_TO_LOAD_PDF, e.what()));
  }
}

PdfObjects::~PdfObjects() = default;

uint32_t PdfObjects::page_count() const {
  return static_cast<uint32_t>(impl_->pages.size());
}

std::string PdfObjects::page_text(uint32_t index) const {
  if (index >= impl_->pages.size()) throw AppError::other("no such page");
  try {
    auto& page = impl_->pages[index];
    Walker w(Walker::Mode::Text, page.getAttribute("/Resources", false), 0, nullptr);
    page.parseContents(&w);
    if (!w.text.empty() && w.text.back() != '\n') w.text += '\n';
    return w.text;
  } catch (const std::exception& e) {
    throw AppError::other(e.what());
  }
}

bool PdfObjects::page_has_picture(uint32_t index) const {
  if (index >= impl_->pages.size()) return false;
  try {
    auto& page = impl_->pages[index];
    Walker w(Walker::Mode::Pictures, page.getAttribute("/Resources", false), 0, nullptr);
    page.parseContents(&w);
    return w.done;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvu::documents
