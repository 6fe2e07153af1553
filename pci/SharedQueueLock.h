// Moved: the locker serves every shared queue.
#pragma once
#include "com/SharedQueueLock.h"
