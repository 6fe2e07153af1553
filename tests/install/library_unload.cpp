// A host may load libKalvor.so.1 with dlopen and unload it again: the library
// must not pin itself in memory (a GNU-unique symbol among its exports would).
// library_unload <path of the library>: 0 when dlclose unloaded it.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <library>\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    if (dlsym(lib, "HG_SEND_TIMES") == nullptr) {
        std::fprintf(stderr, "HG_SEND_TIMES is not exported\n");
        return 1;
    }
    if (dlclose(lib) != 0) {
        std::fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    if (void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
        std::fprintf(stderr, "%s stays loaded after dlclose\n", argv[1]);
        dlclose(still);
        return 1;
    }
    std::printf("%s unloaded\n", argv[1]);
    return 0;
}
