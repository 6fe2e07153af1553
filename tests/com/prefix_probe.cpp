// Log sites at a fixed file name and line, for the prefix test.
#include "prefix_probe.h"

#include "com/log.h"

namespace prefixprobe {

struct CardProbe {
    void poll_ports(const char* what) { LOG_ERR("member probe %s", what); }
};

// clang-format off
#line 96 "some/dir/board_start.cpp"
void init_board(int n) { LOG_MSG("prefix probe %d", n); }
// clang-format on

void member(const char* what) {
    CardProbe().poll_ports(what);
}

}  // namespace prefixprobe
