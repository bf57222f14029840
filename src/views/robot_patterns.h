// The user-agent patterns of link-preview robots and crawlers, generated at build time by
// tools/robot_patterns.py from the npm package isbot (exact version in package.json) and
// rewritten into RE2 syntax. Internal to velto_views; use views/link_preview.h.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto::views::internal {

// The version of the isbot package the patterns come from.
extern const std::string_view kIsbotVersion;

// One pattern as the package writes it (a JavaScript regular expression) and the same
// language in RE2 syntax (look-around rewritten away); matched without case anywhere in a
// user agent.
struct RobotPattern {
  std::string_view isbot;
  std::string_view re2;
};

// The patterns in the package's order.
extern const RobotPattern kRobotPatterns[];
extern const std::size_t kRobotPatternCount;

}  // namespace velto::views::internal
