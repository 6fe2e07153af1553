// Process-wide singleton for the logger. The logger is a function-local static
// object; if a log line comes after it was destroyed at exit, it is rebuilt in
// place (and destroyed again at the end of exit processing).
#ifndef COM_SINGLETONP_H
#define COM_SINGLETONP_H

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace common {

template <typename T>
class CSingleton {
public:
    // Callable from any thread at any time; never returns null.
    static T* Instance() {
        T* p = m_pInstance.load(std::memory_order_acquire);
        if (p != nullptr) return p;
        if (pthread_mutex_lock(&m_mutex) != 0) {
            // No lock: never rebuild over a logger that may be live. The static's
            // own initialisation is thread-safe, so Create() is safe here.
            if (m_destroyed.load(std::memory_order_acquire)) OnDeadReference();
            else Create();
            return m_pInstance.load(std::memory_order_acquire);
        }
        if (m_pInstance.load(std::memory_order_relaxed) == nullptr) {
            if (m_destroyed.load(std::memory_order_acquire))
                OnDeadReference();
            else
                Create();
        }
        pthread_mutex_unlock(&m_mutex);
        return m_pInstance.load(std::memory_order_acquire);
    }

    CSingleton() = delete;

private:
    // Destroyed just before the logger (constructed right after it): marks the
    // logger dead so later calls take the rebuild path instead of using it.
    struct DeathMark {
        ~DeathMark() {
            m_pInstance.store(nullptr, std::memory_order_release);
            m_destroyed.store(true, std::memory_order_release);
        }
    };

    static void Create() {
        static T instance;
        static DeathMark mark;
        (void)mark;
        m_pInstance.store(&instance, std::memory_order_release);
    }

    static void OnDeadReference() {
        Create();
        T* p = m_pInstance.load(std::memory_order_acquire);
        if (p != nullptr) {
            new (p) T;
            atexit(KillPhoenixSingleton);
        }
        m_destroyed.store(false, std::memory_order_release);
    }

    // Marks the rebuilt logger dead before destroying it, so a line logged
    // later in exit processing rebuilds it again instead of using a dead one.
    static void KillPhoenixSingleton() {
        T* p = m_pInstance.exchange(nullptr, std::memory_order_acq_rel);
        m_destroyed.store(true, std::memory_order_release);
        if (p != nullptr) p->~T();
    }

    static inline std::atomic<T*> m_pInstance{nullptr};
    static inline std::atomic<bool> m_destroyed{false};
    static inline pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace common

#endif
