/*
 * Drives an expat push parser over XML fed in pieces and turns its callbacks into calls on an
 * XmlHandler, passing element and attribute names without their namespace prefix. The caller feeds
 * pieces with feed() and ends with finish(); both return false once the handler asked to stop, a
 * limit was hit or expat reported an error. Each callback first records where the last event
 * ended, so a tag or declaration longer than MAX_XML_TOKEN_BYTES is caught, and nesting is capped
 * at MAX_XML_DEPTH. An exception thrown by the handler is kept, expat is stopped, and the
 * exception is rethrown from the parse call that was feeding it.
 */
#include "documents/internal/xml_events.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <new>

#include <fmt/format.h>

#include "documents/texts.hpp"

namespace orvu::documents {

namespace {

// Keeps what follows the last colon, so "w:t" gives "t" and a name without a prefix comes back
// whole.
std::string_view local_name(const char* qualified) {
  std::string_view q(qualified);
  size_t colon = q.rfind(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

// Only space, tab, CR and LF count as blank; an empty view is blank too.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// White space held back from a run is never more than any kept text could use.
constexpr size_t MAX_BLANK_RUN = 1u << 20;

}  // namespace

// The pairs are expat's null-terminated array of name, value, name, value; the first pair whose
// local name matches wins. A missing attribute gives an empty view, the same as an empty value,
// which is why has() exists.
std::string_view XmlAttrs::get(std::string_view local) const {
  for (const char** a = pairs_; a && *a; a += 2)
    if (local_name(a[0]) == local) return a[1];
  return {};
}

bool XmlAttrs::has(std::string_view local) const {
  for (const char** a = pairs_; a && *a; a += 2)
    if (local_name(a[0]) == local) return true;
  return false;
}

// Registering this object as expat's user data is what lets the static callbacks below find it
// again.
XmlEvents::XmlEvents(XmlHandler& handler) : handler_(handler), parser_(XML_ParserCreate("UTF-8")) {
  if (parser_ == nullptr) throw std::bad_alloc();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, on_start, on_end);
  XML_SetCharacterDataHandler(parser_, on_text);
  XML_SetCdataSectionHandler(parser_, on_cdata_start, on_cdata_end);
  XML_SetCommentHandler(parser_, on_comment);
  XML_SetProcessingInstructionHandler(parser_, on_pi);
}

XmlEvents::~XmlEvents() {
  XML_ParserFree(parser_);
}

// Only the first exception is kept; once one is held, every later callback skips the handler while
// expat winds down.
template <class F>
void XmlEvents::guarded(F&& f) noexcept {
  if (thrown_) return;
  try {
    f();
  } catch (...) {
    thrown_ = std::current_exception();
    XML_StopParser(parser_, XML_FALSE);
  }
}

// The first error text wins, so a later stop cannot replace the reason already given.
void XmlEvents::fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
  XML_StopParser(parser_, XML_FALSE);
}

// A deliberate end, not a failure: stopped_ is set but error_ stays empty, which finish() reads as
// success.
void XmlEvents::stop() {
  stopped_ = true;
  XML_StopParser(parser_, XML_FALSE);
}

bool XmlEvents::parse(const char* data, size_t size, bool last) {
  if (stopped_ || failed()) return false;
  // expat takes an int length: big pieces go in slices.
  do {
    // Slices are at most INT_MAX / 2 bytes (1073741823), and only the last slice carries the final
    // flag; for example 3221225472 bytes with last set go in as three full slices and a 3-byte
    // slice marked final.
    int n = static_cast<int>(std::min<size_t>(size, INT_MAX / 2));
    bool final_slice = last && size_t(n) == size;
    auto status = XML_Parse(parser_, data, n, final_slice);
    fed_ += uint64_t(n);
    // The handler's exception reaches the caller of feed() or finish(), and stopped_ makes every
    // later call return false at once.
    if (thrown_) {
      stopped_ = true;
      std::rethrow_exception(thrown_);
    }
    if (status != XML_STATUS_OK) {
      // XML_StopParser also makes XML_Parse report failure, so expat's own message is recorded
      // only when no stop was asked for and fail() left no text.
      if (!stopped_ && error_.empty()) error_ = XML_ErrorString(XML_GetErrorCode(parser_));
      return false;
    }
    // last_event_ is the byte just past the last callback, so this many bytes without any event
    // means one tag, comment or declaration is still open and too long.
    if (fed_ - last_event_ > MAX_XML_TOKEN_BYTES) {
      refused_ = true;
      fail(fmt::format(XML_TOKEN_TOO_LONG, MAX_XML_TOKEN_BYTES >> 20));
      return false;
    }
    data += n;
    size -= size_t(n);
  } while (size > 0);
  return !stopped_ && !failed();
}

bool XmlEvents::feed(std::string_view piece) {
  return parse(piece.data(), piece.size(), false);
}

// An empty final slice flushes expat; a handler that stopped early without an error also counts as
// success.
bool XmlEvents::finish() {
  return parse("", 0, true) || (stopped_ && !failed());
}

void XmlEvents::mark() {
  XML_Index at = XML_GetCurrentByteIndex(parser_);
  // The end of the current event is its start index plus its length; a negative index means expat
  // has no position, and last_event_ is left alone.
  if (at >= 0) last_event_ = uint64_t(at) + uint64_t(std::max(0, XML_GetCurrentByteCount(parser_)));
}

void XmlEvents::on_markup(void* p) {
  auto* self = static_cast<XmlEvents*>(p);
  self->mark();
  // Any markup ends a text run, and whitespace held back since the last markup is dropped unsent.
  self->run_has_text_ = false;
  self->blank_run_.clear();
}

void XmlEvents::on_start(void* p, const char* name, const char** attrs) {
  auto* self = static_cast<XmlEvents*>(p);
  on_markup(p);
  // The depth check comes before the handler, so an element over the limit never reaches it.
  if (++self->depth_ > MAX_XML_DEPTH) {
    self->refused_ = true;
    self->fail(fmt::format(XML_TOO_DEEP, MAX_XML_DEPTH));
    return;
  }
  self->guarded([&] { self->handler_.start(local_name(name), XmlAttrs(attrs)); });
  self->after_handler();
}

void XmlEvents::after_handler() {
  if (handler_.done && !stopped_) stop();
}

void XmlEvents::on_end(void* p, const char* name) {
  auto* self = static_cast<XmlEvents*>(p);
  on_markup(p);
  // Decremented even for an element the handler refused, to match the increment in on_start.
  --self->depth_;
  self->guarded([&] { self->handler_.end(local_name(name)); });
  self->after_handler();
}

void XmlEvents::on_text(void* p, const char* s, int len) {
  auto* self = static_cast<XmlEvents*>(p);
  std::string_view data(s, size_t(len));
  self->mark();
  // Inside CDATA, or once the run has shown real text, every piece goes straight to the handler,
  // whitespace included.
  if (self->in_cdata_ || self->run_has_text_) {
    self->guarded([&] { self->handler_.text(data, self->in_cdata_); });
    self->after_handler();
    return;
  }
  if (blank(data)) {
    // Whitespace before any text is held, because whitespace that only sits between tags is
    // dropped; beyond MAX_BLANK_RUN bytes more is not kept.
    if (self->blank_run_.size() < MAX_BLANK_RUN) self->blank_run_.append(data);
    return;
  }
  self->run_has_text_ = true;
  self->guarded([&] {
    // When real text arrives, the held whitespace is passed first, so "<t>  a</t>" still reaches
    // the handler as "  " followed by "a".
    if (!self->blank_run_.empty()) self->handler_.text(self->blank_run_, false);
    self->handler_.text(data, false);
  });
  self->blank_run_.clear();
  self->after_handler();
}

void XmlEvents::on_cdata_start(void* p) {
  on_markup(p);
  static_cast<XmlEvents*>(p)->in_cdata_ = true;
}

void XmlEvents::on_cdata_end(void* p) {
  on_markup(p);
  static_cast<XmlEvents*>(p)->in_cdata_ = false;
}

void XmlEvents::on_comment(void* p, const char*) {
  on_markup(p);
}

void XmlEvents::on_pi(void* p, const char*, const char*) {
  on_markup(p);
}

}  // namespace orvu::documents
