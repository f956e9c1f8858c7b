// Note text for the workspace index: HTML notes turned into plain text with Markdown headings
// and list lines, and any note cut into chunks of at most about 2000 bytes under the heading
// they belong to. Pure functions: no file, no database, no failure.
//
// Thread safety: stateless (the HTML patterns are compiled once, thread-safely, and shared).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvu::search {

struct Chunk {
  std::string heading;  // the last heading above the chunk; empty when none
  std::string text;     // trimmed, never empty
};

// Input must be valid UTF-8.
std::string html_to_markdown_text(std::string_view html);
std::vector<Chunk> chunk_markdown(std::string_view text);

}  // namespace orvu::search
