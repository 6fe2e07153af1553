/*
 * Lists every interface but lo, comma-separated; a failed listing returns a non-empty message, so
 * REQUIRE_PRIVATE_NETWORK fails then too.
 */
#include "support/netns_guard.h"

#include <net/if.h>

namespace testsupport {

std::string foreignInterfaces() {
    std::string names;
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) return "unknown (if_nameindex failed)";
    // The list ends at an entry with index 0 and no name.
    for (struct if_nameindex* i = list; i->if_index != 0 || i->if_name != nullptr; ++i) {
        if (i->if_name == nullptr) break;
        if (std::string(i->if_name) == "lo") continue;
        if (!names.empty()) names += ",";
        names += i->if_name;
    }
    if_freenameindex(list);
    return names;
}

}  // namespace testsupport
