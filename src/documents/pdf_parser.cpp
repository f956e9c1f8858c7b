/*
 * Extracts each page's text from a PDF and tells whether a page draws enough to count as having a
 * picture, using qpdf to load the file and parse content streams. PdfObjects loads the document
 * once and keeps its page list; page_text and page_has_picture each run a fresh Walker over one
 * page's contents. A Walker receives operands and then their operator, reading text operators in
 * Text mode or counting images and painted paths in Pictures mode, and walks each form XObject it
 * draws through a nested Walker that shares the top one's counters and stop flag.
 */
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
#include "documents/internal/pdf_fonts.hpp"
#include "documents/texts.hpp"

namespace orvu::documents {

namespace {

// Forms are followed while the drawing Walker's depth is at most 3, so up to four nested forms
// below the page; text stops growing past 16 MiB; one image or 60 painting operators make a page
// count as having a picture.
constexpr int MAX_FORM_DEPTH = 3;
constexpr size_t MAX_PAGE_TEXT = 16u << 20;
constexpr int IMAGE_LIMIT = 1;
constexpr int VECTOR_LIMIT = 60;

// One pass over a content stream and the forms it draws.
class Walker : public QPDFObjectHandle::ParserCallbacks {
 public:
  enum class Mode { Text, Pictures };
  // A page-level Walker gets a null root and becomes its own root; nested ones receive that root,
  // so images, vectors and done are shared.
  Walker(Mode mode, QPDFObjectHandle resources, int depth, Walker* root)
      : mode_(mode), resources_(resources), depth_(depth), root_(root ? root : this) {}

  void handleObject(QPDFObjectHandle obj) override {
    // Once done is set, every further object is ignored, in nested walkers too.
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
    // done is set only after an operator at depth 0, so a form drawn by Do is walked in full
    // before the limits are checked.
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
    // A form without its own /Resources uses the drawing stream's resources; the inner walker has
    // its own font cache and text position.
    Walker inner(mode_, res.isDictionary() ? res : resources_, depth_ + 1, root_);
    try {
      QPDFObjectHandle::parseContentStream(form, &inner);
    } catch (const std::exception&) {
    }
    // A form's text is joined on its own line, even when the form's parse threw midway.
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
    // Past the cap nothing more is added; the last addition may overshoot it by one piece.
    if (piece.empty() || text.size() > MAX_PAGE_TEXT) return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += piece;
  }

  void show(const std::string& s) {
    if (text.size() > MAX_PAGE_TEXT) return;
    // Before any Tf, a decoder made from a null font, so one with default members.
    if (font_ == nullptr) font_ = &decoder_for("");
    std::string piece = font_->decode(s);
    if (piece.empty()) return;
    // A pending line break wins over a pending space; neither is written at the start of the text
    // or doubled, and both clear after each non-empty piece.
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
    // Decoders are cached by resource name, so each font is read once per Walker; an unknown name
    // caches a default decoder too.
    return fonts_.emplace(name, make_decoder(font)).first->second;
  }

  double num(size_t i) {
    // A missing or non-numeric operand counts as 0.
    if (i >= operands_.size() || !operands_[i].isNumber()) return 0;
    return operands_[i].getNumericValue();
  }

  void move_to(double y) {
    // A baseline change of more than half a unit starts a new line: Td 0 -14 at y 700 moves to 686
    // and breaks.
    if (std::fabs(y - line_y_) > 0.5) pending_line_ = true;
    line_y_ = y;
  }

  void text_op(const std::string& op) {
    if (op == "BT") {
      // BT resets the text matrix, so y returns to 0 and a line that sat far from 0 breaks here.
      move_to(0);
    } else if (op == "Tf" && operands_.size() >= 2 && operands_[0].isName()) {
      font_ = &decoder_for(operands_[0].getName());
    } else if ((op == "Td" || op == "TD") && operands_.size() >= 2) {
      // A vertical move is relative to the current baseline; a purely horizontal move to the right
      // only asks for a space.
      if (num(1) != 0)
        move_to(line_y_ + num(1));
      else if (num(0) > 0)
        pending_space_ = true;
    } else if (op == "Tm" && operands_.size() >= 6) {
      // Tm sets y absolutely and always asks for a space, so a new matrix on the same baseline
      // still separates words.
      move_to(num(5));
      pending_space_ = true;
    } else if (op == "T*") {
      pending_line_ = true;
    } else if (op == "Tj" && !operands_.empty() && operands_[0].isString()) {
      show(operands_[0].getStringValue());
    } else if ((op == "'" || op == "\"") && !operands_.empty() && operands_.back().isString()) {
      // Both quote operators move to the next line before showing; in both the string is the last
      // operand.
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
    // Warnings are muted and qpdf tries to recover a damaged file; any exception becomes an
    // AppError built from FAILED_TO_LOAD_PDF.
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
    // Non-empty text always ends with a newline.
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
    // True only when a limit was reached; an index out of range or any qpdf error gives false
    // rather than throwing.
    return w.done;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvu::documents
