// Progress lines of the senders' VL threads on standard output.
#ifndef TTE_TTESTDOUT_H
#define TTE_TTESTDOUT_H

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

// Writes text and an end of line in one stdio call, then flushes, so lines of
// concurrent VL threads never interleave. Any thread.
inline void tteStdoutLine(const std::string& text) {
    const std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The per-frame line of the sample sender, "<text><number>", built on the
// stack and written with one write(2) of its own after whatever stdio holds
// has gone out: a line per frame must cost no allocation, and the VL threads
// of every card, which wake together, must not queue on stdout's lock for
// each other's writes.
inline void tteStdoutLine(const char* text, unsigned number) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%s%u\n", text, number);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
    std::fflush(stdout);
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
        const ssize_t w = ::write(STDOUT_FILENO, line + done, static_cast<size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // no standard output: the line goes nowhere, as with stdio
        done += static_cast<size_t>(w);
    }
}

#endif
