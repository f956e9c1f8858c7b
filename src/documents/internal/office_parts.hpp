// One Office XML part streamed from its package through an event handler, and the budget that
// bounds what one document may unpack and keep in all.
//
// Thread safety: a budget belongs to the one read that made it.
#pragma once

#include <cstdint>
#include <string>

#include "documents/internal/xml_events.hpp"

namespace orvu::documents {

class ZipPackage;

// What a document may unpack in all (its time: a few seconds of parsing) and keep as text (its
// memory). One part may take the whole of it.
inline constexpr uint64_t MAX_DOCUMENT_XML_BYTES = 256u << 20;
inline constexpr size_t MAX_DOCUMENT_TEXT_BYTES = 32u << 20;

// Thrown when a document's parts pass MAX_DOCUMENT_XML_BYTES together.
struct BudgetSpent {};

struct DocumentBudget {
  uint64_t xml_left = MAX_DOCUMENT_XML_BYTES;
  size_t text_left = MAX_DOCUMENT_TEXT_BYTES;
  // Takes what fits of text into out; false once the budget is spent.
  bool keep(std::string& out, std::string_view text);
};

struct PartRead {
  bool utf8 = true;       // the whole part (as far as read) was valid UTF-8
  std::string xml_error;  // the parser's failure; empty when none
  bool refused = false;   // the failure was a bound of the parser, not malformed XML
  bool cut = false;       // the handler had all it keeps before the end of the part
};

// Throws ZipError for the archive's failures and BudgetSpent.
PartRead parse_part(const ZipPackage& pkg, const std::string& name, XmlHandler& handler,
                    DocumentBudget& budget);

// Cuts text to at most max bytes, at a character boundary.
void cut_utf8(std::string& text, size_t max);

}  // namespace orvu::documents
