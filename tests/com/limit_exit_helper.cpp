// limit_exit_helper <base>: Init the logger to <base>, write a burst through
// a limited site whose interval is far away, and return from main at once:
// the process's exit writes the count the site still holds.
#include <cstdio>

#include "com/LogRepeatLimit.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <log base>\n", argv[0]);
        return 2;
    }
    common::Logger::Instance()->Init(argv[1], 2, 1 << 20, 2);
    static common::LogRepeatLimit& limit = *new common::LogRepeatLimit(std::chrono::hours(1));
    for (int i = 0; i < 30; ++i) LOG_ERR_LIMITED_BY(limit, "helper burst %d", i);
    return 0;
}
