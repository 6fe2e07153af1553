#include "com/singleton.h"

#include <QSharedMemory>

#include <memory>
#include <mutex>
#include <vector>

namespace SingleInstance {
namespace {

// Segments this process holds; released only at exit.
std::mutex& heldMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::unique_ptr<QSharedMemory>>& held() {
    static std::vector<std::unique_ptr<QSharedMemory>> segments;
    return segments;
}

}  // namespace

bool singleApplicationExist(const QString& flag) {
    std::lock_guard<std::mutex> lock(heldMutex());
    auto shared =
        std::make_unique<QSharedMemory>(QStringLiteral("GorundFoundationSingleApplication_") + flag);
    // Detaching the last attachment removes a segment that an instance which
    // died without releasing it left behind; a live holder keeps its own.
    for (int i = 0; i < 2; ++i)
        if (shared->attach()) shared->detach();
    if (!shared->create(1, QSharedMemory::ReadWrite)) return true;
    held().push_back(std::move(shared));
    return false;
}

bool singleApplication(const QString& flag) {
    return !singleApplicationExist(flag);
}

}  // namespace SingleInstance
