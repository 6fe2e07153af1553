// Progress lines of the senders' VL threads on standard output.
#ifndef TTE_TTESTDOUT_H
#define TTE_TTESTDOUT_H

#include <cstdio>
#include <string>

// Writes text and an end of line in one stdio call, then flushes, so lines of
// concurrent VL threads never interleave. Any thread.
inline void tteStdoutLine(const std::string& text) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

#endif
