// Writes a small seed corpus: the payload of a filled and of an empty sample of every type,
// one folder per type under the given directory.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "topics/topic_samples.h"

#include "dds/HeartBeatPubSubTypes.h"
#include "protocol/TTECardStatePubSubTypes.h"
#include "protocol/TTECmdDataPubSubTypes.h"
#include "protocol/TTELogPubSubTypes.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "protocol/TTERcvRawDataPubSubTypes.h"
#include "protocol/TTERcvRawMessageQueuePubSubTypes.h"
#include "protocol/TTESampleDataPubSubTypes.h"
#include "protocol/TTESchedulePubSubTypes.h"
#include "protocol/TTEServiceStatePubSubTypes.h"
#include "protocol/TTETTDataPubSubTypes.h"
#include "protocol/TTEVideoDataPubSubTypes.h"

namespace {

bool writeSeed(const std::string& path, eprosima::fastrtps::rtps::SerializedPayload_t& payload) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(payload.data, 1, payload.length, f) == payload.length;
    return std::fclose(f) == 0 && ok;
}

template <class Support>
bool seeds(const std::string& dir) {
    using Data = typename Support::type;
    Support support;
    const std::string folder = dir + "/" + support.getName();
    ::mkdir(folder.c_str(), 0755);
    bool ok = true;
    Data samples[] = {topic_samples::full<Data>(), Data()};
    const char* names[] = {"full", "empty"};
    for (int i = 0; i < 2; ++i) {
        eprosima::fastrtps::rtps::SerializedPayload_t payload(
            support.getSerializedSizeProvider(&samples[i])());
        ok = support.serialize(&samples[i], &payload) && writeSeed(folder + "/" + names[i], payload) && ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    ::mkdir(dir.c_str(), 0755);
    const bool ok = seeds<TTECmdDataPubSubType>(dir) && seeds<TTEVideoDataPubSubType>(dir) &&
                    seeds<TTEOrderDataPubSubType>(dir) && seeds<TTESampleElementPubSubType>(dir) &&
                    seeds<TTESampleDataPubSubType>(dir) && seeds<TTETTElementPubSubType>(dir) &&
                    seeds<TTETTDataPubSubType>(dir) && seeds<TTEScheduleElementPubSubType>(dir) &&
                    seeds<TTESchedulePubSubType>(dir) && seeds<TTEMessagePubSubType>(dir) &&
                    seeds<HeartBeatPubSubType>(dir) && seeds<TTECardStateElementPubSubType>(dir) &&
                    seeds<TTECardStatePubSubType>(dir) && seeds<TTEServiceStatePubSubType>(dir) &&
                    seeds<TTELogPubSubType>(dir) && seeds<TTERcvRawDataPubSubType>(dir) &&
                    seeds<TTEFramePubSubType>(dir) && seeds<TTERcvRawMessagePubSubType>(dir) &&
                    seeds<TTERcvRawMessageQueuePubSubType>(dir);
    if (!ok) std::fprintf(stderr, "could not write every seed under %s\n", dir.c_str());
    return ok ? 0 : 1;
}
