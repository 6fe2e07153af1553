#ifndef TESTS_COM_PREFIX_PROBE_H
#define TESTS_COM_PREFIX_PROBE_H

namespace prefixprobe {

void init_board(int n);         // logs at "board_start.cpp" line 96
void member(const char* what);  // logs from CardProbe::poll_ports

}  // namespace prefixprobe

#endif
