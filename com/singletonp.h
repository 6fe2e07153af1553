// Process-wide singleton for the logger. The object is made on first use and
// never destroyed: threads of the service, exit handlers and static
// destructors may log at any point of the process's end, also after exit()
// has begun on another thread, and each of them gets the one logger. The
// logging library writes out what is pending at exit, and lines logged after
// that are written by their callers.
#ifndef COM_SINGLETONP_H
#define COM_SINGLETONP_H

namespace common {

template <typename T>
class CSingleton {
public:
    // Callable from any thread at any time, before, during and after exit;
    // never returns null.
    static T* Instance() {
        static T* const instance = new T;
        return instance;
    }

    CSingleton() = delete;
};

}  // namespace common

#endif
