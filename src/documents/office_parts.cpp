#include "documents/internal/office_parts.hpp"

#include "core/text.hpp"
#include "documents/zip_package.hpp"

namespace orvu::documents {

namespace {

// UTF-8 checked piece by piece: a character split between two pieces is held over.
class Utf8Check {
 public:
  bool feed(std::string_view piece) {
    if (!ok_) return false;
    std::string joined;
    if (!held_.empty()) {
      joined = held_ + std::string(piece);
      piece = joined;
      held_.clear();
    }
    size_t cut = complete_prefix(piece);
    held_.assign(piece.substr(cut));
    ok_ = core::is_valid_utf8(piece.substr(0, cut));
    return ok_;
  }
  bool finish() { return ok_ && held_.empty(); }

 private:
  // The length of piece without a last character that may still continue in the next piece.
  static size_t complete_prefix(std::string_view piece) {
    size_t n = piece.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
      unsigned char c = static_cast<unsigned char>(piece[n - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return len > back ? n - back : n;
    }
    return n;
  }
  bool ok_ = true;
  std::string held_;
};

}  // namespace

void cut_utf8(std::string& text, size_t max) {
  if (text.size() <= max) return;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
}

bool DocumentBudget::keep(std::string& out, std::string_view text) {
  if (text.size() <= text_left) {
    out.append(text);
    text_left -= text.size();
    return true;
  }
  std::string part(text.substr(0, text_left));
  cut_utf8(part, text_left);
  out += part;
  text_left = 0;
  return false;
}

PartRead parse_part(const ZipPackage& pkg, const std::string& name, XmlHandler& handler,
                    DocumentBudget& budget) {
  PartRead out;
  XmlEvents events(handler);
  Utf8Check utf8;
  bool parsing = true;
  std::string batch;
  pkg.read_to(name, [&](std::string_view piece) {
    if (piece.size() > budget.xml_left) throw BudgetSpent{};
    budget.xml_left -= piece.size();
    if (!utf8.feed(piece)) return true;  // read on: a failure of the archive still comes first
    if (!parsing) return true;
    batch.append(piece);
    if (batch.size() >= MAX_XML_TOKEN_BYTES) {
      parsing = events.feed(batch);
      batch.clear();
    }
    // A handler that has all it keeps needs no more of the part.
    return !(handler.done && !events.failed());
  });
  if (parsing && !batch.empty() && utf8.finish()) parsing = events.feed(batch);
  out.utf8 = utf8.finish() || handler.done;
  if (handler.done && !events.failed()) {
    out.cut = true;
    return out;
  }
  if (parsing) events.finish();
  out.xml_error = events.error();
  out.refused = events.refused();
  return out;
}

}  // namespace orvu::documents
