// ThreadSanitizer builds only: Qt's mutex, semaphore, wait condition,
// read-write lock and thread join block and wake inside the Qt library, which
// is not instrumented, so every hand-over through them looks unordered.
// These definitions take the place of Qt's for calls made from our code (the
// library binds its own internal calls directly), call the real function and
// tell ThreadSanitizer about the ordering it implies. Nothing is suppressed:
// accesses outside these locks are still checked. Linked into every test
// program, and into libKalvor.so.1 itself when it is built with
// ThreadSanitizer (there for the library's own calls only).
#include <QMutex>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename Fn>
Fn real(const char* mangled) {
    void* sym = dlvsym(RTLD_NEXT, mangled, "Qt_5");
    if (sym == nullptr) sym = dlsym(RTLD_NEXT, mangled);
    if (sym == nullptr) {
        // Qt comes before this object in the search order (libKalvor in a
        // host that links Qt itself): ask Qt's library directly.
        if (void* qt = dlopen("libQt5Core.so.5", RTLD_LAZY | RTLD_NOLOAD)) {
            sym = dlvsym(qt, mangled, "Qt_5");
            if (sym == nullptr) sym = dlsym(qt, mangled);
        }
    }
    return reinterpret_cast<Fn>(sym);
}

#define REAL(type, mangled)                     \
    static const auto fn = real<type>(mangled); \
    (void)0

}  // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    REAL(void (*)(QMutex*), "_ZN6QMutex4lockEv");
    fn(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    REAL(bool (*)(QMutex*, int), "_ZN6QMutex7tryLockEi");
    const bool ok = fn(this, timeout);
    if (ok) __tsan_acquire(this);
    return ok;
}

void QMutex::unlock() noexcept {
    REAL(void (*)(QMutex*), "_ZN6QMutex6unlockEv");
    __tsan_release(this);
    fn(this);
}

void QSemaphore::acquire(int n) {
    REAL(void (*)(QSemaphore*, int), "_ZN10QSemaphore7acquireEi");
    fn(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n) {
    REAL(bool (*)(QSemaphore*, int), "_ZN10QSemaphore10tryAcquireEi");
    const bool ok = fn(this, n);
    if (ok) __tsan_acquire(this);
    return ok;
}

bool QSemaphore::tryAcquire(int n, int timeout) {
    REAL(bool (*)(QSemaphore*, int, int), "_ZN10QSemaphore10tryAcquireEii");
    const bool ok = fn(this, n, timeout);
    if (ok) __tsan_acquire(this);
    return ok;
}

void QSemaphore::release(int n) {
    REAL(void (*)(QSemaphore*, int), "_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    fn(this, n);
}

bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline) {
    REAL(bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer),
         "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = fn(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time) {
    REAL(bool (*)(QWaitCondition*, QMutex*, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = fn(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lock, QDeadlineTimer deadline) {
    REAL(bool (*)(QWaitCondition*, QReadWriteLock*, QDeadlineTimer),
         "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    __tsan_release(lock);
    const bool woken = fn(this, lock, deadline);
    __tsan_acquire(lock);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QReadWriteLock* lock, unsigned long time) {
    REAL(bool (*)(QWaitCondition*, QReadWriteLock*, unsigned long),
         "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    __tsan_release(lock);
    const bool woken = fn(this, lock, time);
    __tsan_acquire(lock);
    __tsan_acquire(this);
    return woken;
}

void QWaitCondition::wakeOne() {
    REAL(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    fn(this);
}

void QWaitCondition::wakeAll() {
    REAL(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    fn(this);
}

void QReadWriteLock::lockForRead() {
    REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock11lockForReadEv");
    fn(this);
    __tsan_acquire(this);
}

bool QReadWriteLock::tryLockForRead() {
    REAL(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock14tryLockForReadEv");
    const bool ok = fn(this);
    if (ok) __tsan_acquire(this);
    return ok;
}

bool QReadWriteLock::tryLockForRead(int timeout) {
    REAL(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    const bool ok = fn(this, timeout);
    if (ok) __tsan_acquire(this);
    return ok;
}

void QReadWriteLock::lockForWrite() {
    REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock12lockForWriteEv");
    fn(this);
    __tsan_acquire(this);
}

bool QReadWriteLock::tryLockForWrite() {
    REAL(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock15tryLockForWriteEv");
    const bool ok = fn(this);
    if (ok) __tsan_acquire(this);
    return ok;
}

bool QReadWriteLock::tryLockForWrite(int timeout) {
    REAL(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool ok = fn(this, timeout);
    if (ok) __tsan_acquire(this);
    return ok;
}

void QReadWriteLock::unlock() {
    REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock6unlockEv");
    __tsan_release(this);
    fn(this);
}

// A finished thread's work happens before a wait() that saw it finish: the
// thread announces its end with finished(), from the thread itself.
void QThread::start(Priority priority) {
    REAL(void (*)(QThread*, Priority), "_ZN7QThread5startENS_8PriorityE");
    connect(
        this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    fn(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline) {
    REAL(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool done = fn(this, deadline);
    if (done) __tsan_acquire(this);
    return done;
}

bool QThread::wait(unsigned long time) {
    REAL(bool (*)(QThread*, unsigned long), "_ZN7QThread4waitEm");
    const bool done = fn(this, time);
    if (done) __tsan_acquire(this);
    return done;
}
