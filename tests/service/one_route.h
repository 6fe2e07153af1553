// The smallest table the slow-card and slow-callback runs need: one TT route,
// VL 0x0101 from 10.0.0.1 on the first card (the card's own port 5), with its
// TT frame; and the process's resident memory for their figures.
#ifndef TESTS_SERVICE_ONE_ROUTE_H
#define TESTS_SERVICE_ONE_ROUTE_H

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/es_table.h"

namespace testsupport {

inline bool writeOneRoute(EsTableDir& dir) {
    StructTTEScheduleElement r;
    r.index = 1;
    r.vlid = "0x0101";
    r.sender_ip = "10.0.0.1";
    r.msg_type = "TT";
    r.msg_len = 60;
    r.msg_period = 40;
    r.sender_port_type = 4;
    StructTTETTElement tt;
    tt.vlid = "0x0101";
    tt.dataCardId = 1;
    tt.data = QByteArray(20, 'A');
    return dir.writeSchedule({r}) && dir.write("ext.xlsx", extSheet({cardRow(0, "10.0.0.1", 5, "0x0101")})) &&
           dir.writeTT({tt});
}

inline long residentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace testsupport

#endif
