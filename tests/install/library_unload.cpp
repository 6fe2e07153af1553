// A host may load libKalvor.so.1 with dlopen, start and stop the service,
// dlclose it, and do all that again. The library stays resident once loaded:
// the Qt application object, the logging library's writer and DDS's threads
// that a service leaves behind cannot go with it, so dlclose keeps it (and
// with it what it links) in memory, and the next dlopen finds it as it was.
//
// library_unload <path of the library> [rounds]: 0 when every round started
// and stopped its service and the library answered every dlopen. Runs in a
// scratch directory of its own whose "../es_table/" holds one software card.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sample_workbooks.h"

namespace {

// The exported class through its mangled names: linking it would keep the
// library loaded for reasons of our own.
struct Api {
    void (*construct)(void*);
    void (*destroy)(void*);
    void (*run)(void*, int);
    int (*init_board)(void*, const char*, const char*, unsigned short);
    void (*quit)(void*);
};

template <typename F>
bool bind(void* lib, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (f == nullptr) std::fprintf(stderr, "%s is not exported\n", name);
    return f != nullptr;
}

bool privateNetwork() {
    // Only lo inside the namespace of scripts/netns-run.sh.
    FILE* f = std::fopen("/proc/net/dev", "r");
    if (f == nullptr) return false;
    char line[512];
    int interfaces = 0;
    bool onlyLo = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const std::string l(line);
        const size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        ++interfaces;
        if (l.substr(0, colon).find("lo") == std::string::npos) onlyLo = false;
    }
    std::fclose(f);
    return interfaces > 0 && onlyLo;
}

// One round: load, start, stop, unload. 0 when it went through.
int round(const char* path, int n) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "round %d: dlopen: %s\n", n, dlerror());
        return 1;
    }
    Api api{};
    if (!bind(lib, "_ZN6KalvorC1Ev", api.construct) || !bind(lib, "_ZN6KalvorD1Ev", api.destroy) ||
        !bind(lib, "_ZN6Kalvor3runEi", api.run) ||
        !bind(lib, "_ZN6Kalvor10init_boardEPKcS1_t", api.init_board) ||
        !bind(lib, "_ZN6Kalvor4quitEv", api.quit) || dlsym(lib, "HG_SEND_TIMES") == nullptr)
        return 1;
    // The object is one pointer wide.
    alignas(16) unsigned char object[64] = {};
    api.construct(object);
    api.run(object, 1);
    const int rs =
        api.init_board(object, "127.0.0.1", "239.255.14.5", static_cast<unsigned short>(41560 + n));
    api.quit(object);
    api.destroy(object);
    if (dlclose(lib) != 0) {
        std::fprintf(stderr, "round %d: dlclose: %s\n", n, dlerror());
        return 1;
    }
    if (rs != 0) {
        std::fprintf(stderr, "round %d: init_board gave %d\n", n, rs);
        return 1;
    }
    std::printf("round %d: started and stopped\n", n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <library> [rounds]\n", argv[0]);
        return 2;
    }
    if (!privateNetwork()) {
        std::fprintf(stderr, "network interfaces besides lo exist: run through scripts/netns-run.sh\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    char scratch[] = "/tmp/kalvor-unload-XXXXXX";
    if (mkdtemp(scratch) == nullptr) return 2;
    const std::string work = std::string(scratch) + "/work";
    const std::string err =
        example::writeSampleWorkbooks(std::string(scratch) + "/es_table", example::sampleTables(1));
    if (!err.empty() || mkdir(work.c_str(), 0700) != 0 || chdir(work.c_str()) != 0) {
        std::fprintf(stderr, "cannot prepare %s: %s\n", scratch, err.c_str());
        return 2;
    }
    int failed = 0;
    for (int n = 1; n <= rounds && failed == 0; ++n) failed = round(argv[1], n);
    const int removed = std::system((std::string("rm -rf ") + scratch).c_str());
    (void)removed;  // a scratch directory left in /tmp is no failure of the library
    if (failed != 0) return 1;
    if (void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        std::printf("%s stays resident after dlclose\n", argv[1]);
        return 0;
    }
    std::fprintf(stderr, "%s was unloaded: what it left running would outlive its code\n", argv[1]);
    return 1;
}
