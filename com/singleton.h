// Single-instance guard: one running service per machine (per IPC namespace),
// keyed by a one-byte shared-memory segment named after a flag.
#ifndef COM_SINGLETON_H
#define COM_SINGLETON_H

#include <QString>

namespace SingleInstance {

// True when another instance holds the key of `flag`. Otherwise this process
// takes the key and keeps it until it ends, and the result is false. A key
// left behind by an instance that ended without releasing it is taken over.
// Any thread.
bool singleApplicationExist(const QString& flag);

// The negation: true when this process may run.
bool singleApplication(const QString& flag);

}  // namespace SingleInstance

#endif
