// The tables of the whole-service fault tests: one TT route a card, each card
// sending its own VL from its own address on a port of its own.
#pragma once

#include <vector>

#include "faults/fault_tags.h"
#include "support/es_table.h"

namespace faulttest {

inline void oneTTRoutePerCard(std::vector<StructTTEScheduleElement>& routes,
                              std::vector<StructTTEExtScheduleElement>& ext) {
    for (int i = 0; i < kCards; ++i) {
        StructTTEScheduleElement r;
        r.index = static_cast<uint32_t>(i + 1);
        r.vlid = vlOf(i);
        r.sender_ip = cardIp(i);
        r.msg_type = "TT";
        r.msg_len = 60;
        r.msg_period = kTTPeriodMs;
        r.sender_port_type = kPlainPortType;
        routes.push_back(r);
        ext.push_back(testsupport::cardRow(static_cast<unsigned>(i), cardIp(i), ttPortOf(i), r.vlid));
    }
}

}  // namespace faulttest
