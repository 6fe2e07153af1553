#pragma once

#include <string>

namespace testsupport {

// Names of every network interface other than the loopback one. Empty inside
// the private namespace that scripts/netns-run.sh makes.
std::string foreignInterfaces();

}  // namespace testsupport

// Put at the top of every test that opens a socket: a run outside the private
// network namespace fails here instead of sending traffic.
#define REQUIRE_PRIVATE_NETWORK()                                                                   \
    do {                                                                                            \
        const std::string foreign = ::testsupport::foreignInterfaces();                             \
        if (!foreign.empty())                                                                       \
            FAIL() << "network interfaces besides lo exist (" << foreign                           \
                   << "): run the tests through scripts/netns-run.sh, never on a real network";   \
    } while (0)
