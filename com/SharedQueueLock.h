// Lock of a QMutex that guards a queue shared between components (the
// card-to-application queue). Qt's mutex blocks and wakes inside the Qt
// library, which ThreadSanitizer does not see into, so a contended hand-over
// looks unordered to it; in such builds this locker declares the ordering.
// Everyone who touches the shared queue should lock it this way.
#ifndef COM_SHAREDQUEUELOCK_H
#define COM_SHAREDQUEUELOCK_H

#include <QMutex>

#if defined(__SANITIZE_THREAD__)
#define KALVOR_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KALVOR_TSAN_ANNOTATE 1
#endif
#endif

#ifdef KALVOR_TSAN_ANNOTATE
#include <sanitizer/tsan_interface.h>
#endif

class SharedQueueLock {
public:
    explicit SharedQueueLock(QMutex* mutex) : m_mutex(mutex) {
        m_mutex->lock();
#ifdef KALVOR_TSAN_ANNOTATE
        __tsan_acquire(m_mutex);
#endif
    }
    ~SharedQueueLock() {
#ifdef KALVOR_TSAN_ANNOTATE
        __tsan_release(m_mutex);
#endif
        m_mutex->unlock();
    }
    SharedQueueLock(const SharedQueueLock&) = delete;
    SharedQueueLock& operator=(const SharedQueueLock&) = delete;

private:
    QMutex* m_mutex;
};

#endif
