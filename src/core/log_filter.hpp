// The log filter: parsed directives and the decision for one record.
//
// Thread safety: a parsed Filter is immutable and may be shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace re2 {
class RE2;
}

namespace orvu::log {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

class Filter {
 public:
  // Parses the filter text; every part that cannot be read is appended to warnings and skipped.
  static Filter parse(std::string_view text, std::vector<std::string>* warnings);

  bool enabled(Level level, std::string_view target) const;
  bool matches_message(std::string_view message) const;
  Level max_level() const { return max_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target last
  std::shared_ptr<re2::RE2> pattern_;
  Level max_level_ = Level::Off;
};

}  // namespace orvu::log
