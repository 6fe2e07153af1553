#pragma once

// Counting what limited log lines stand for. A site's own line is one event
// and may end with " (N more like this left out)"; a count line written for
// it later quotes the site's format ("ERR: \"...\" (N more like this left
// out)") and stands for its N only.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// N of " (N more like this left out)" at the end of `line`, else 0.
inline uint64_t leftOutIn(const std::string& line) {
    const size_t end = line.rfind(" more like this left out)");
    if (end == std::string::npos) return 0;
    const size_t open = line.rfind('(', end);
    if (open == std::string::npos) return 0;
    return std::strtoull(line.c_str() + open + 1, nullptr, 10);
}

// A count line written for a site, not one of the site's own.
inline bool isCountLine(const std::string& line) {
    return line.find("] ERR: \"") != std::string::npos || line.find("] MSG: \"") != std::string::npos;
}

// The events that `lines` (all of one site) stand for.
inline uint64_t eventsIn(const std::vector<std::string>& lines) {
    uint64_t n = 0;
    for (const std::string& line : lines) n += (isCountLine(line) ? 0 : 1) + leftOutIn(line);
    return n;
}

}  // namespace testsupport
