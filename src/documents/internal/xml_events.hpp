// Office XML read as a stream of parser events (expat), fed piece by piece while a part unpacks:
// nothing of the document is kept but what the handler keeps, and nesting deeper than
// MAX_XML_DEPTH is refused, so a part of any size or shape costs bounded memory and stack.
// Elements and attributes come by local name; what a handler throws comes out of feed and finish.
// character data only: white-space-only text
// between two pieces of markup is left out, as the DOM readers this replaces did.
//
// Thread safety: one reader per thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

struct XML_ParserStruct;

namespace orvu::documents {

inline constexpr uint32_t MAX_XML_DEPTH = 4096;
// The parser holds a tag, comment or declaration whole until it ends, and scans it again with
// every piece fed meanwhile: none may be longer, and pieces are fed at least this large so that
// no token is scanned more than twice.
inline constexpr uint64_t MAX_XML_TOKEN_BYTES = 4u << 20;

// The attributes of one start tag, looked up by local name.
class XmlAttrs {
 public:
  explicit XmlAttrs(const char** pairs) : pairs_(pairs) {}
  // Empty when absent.
  std::string_view get(std::string_view local) const;
  bool has(std::string_view local) const;

 private:
  const char** pairs_;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // Set by a handler that has all it keeps: the parse ends there, and that is no failure.
  bool done = false;
  virtual void start(std::string_view, const XmlAttrs&) {}
  virtual void end(std::string_view) {}
  // A piece of character data; cdata when it comes from a CDATA section.
  virtual void text(std::string_view, bool /*cdata*/) {}
};

class XmlEvents {
 public:
  explicit XmlEvents(XmlHandler& handler);
  ~XmlEvents();
  XmlEvents(const XmlEvents&) = delete;
  XmlEvents& operator=(const XmlEvents&) = delete;

  // Parses the next piece; false once the document failed or was stopped (further pieces are
  // ignored). finish() ends the document.
  bool feed(std::string_view piece);
  bool finish();
  // From a handler: no more events, and not a failure.
  void stop();
  bool failed() const { return !error_.empty(); }
  // The failure was the nesting or token bound, not malformed XML.
  bool refused() const { return refused_; }
  // The parser's description of the failure; empty when none.
  const std::string& error() const { return error_; }

 private:
  static void on_start(void* self, const char* name, const char** attrs);
  static void on_end(void* self, const char* name);
  static void on_text(void* self, const char* s, int len);
  static void on_markup(void* self);
  static void on_cdata_start(void* self);
  static void on_cdata_end(void* self);
  static void on_comment(void* self, const char*);
  static void on_pi(void* self, const char*, const char*);
  void after_handler();
  void mark();
  // Runs a handler call; what it throws is kept to be thrown again outside the parser, which is
  // C code that no exception may cross.
  template <class F>
  void guarded(F&& f) noexcept;
  bool parse(const char* data, size_t size, bool last);
  void fail(std::string text);

  XmlHandler& handler_;
  XML_ParserStruct* parser_;
  uint32_t depth_ = 0;
  bool in_cdata_ = false;
  bool run_has_text_ = false;  // the current run of character data holds more than white space
  std::string blank_run_;      // white space seen so far in the current run
  bool stopped_ = false;
  bool refused_ = false;
  std::string error_;
  std::exception_ptr thrown_;
  uint64_t fed_ = 0;         // bytes given to the parser
  uint64_t last_event_ = 0;  // where the last event ended
};

}  // namespace orvu::documents
