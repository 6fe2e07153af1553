// The host's data callback: one call per frame received from a card, on the
// publisher's thread; the message is valid during the call only.
#ifndef DDS_CALLBACKS_H
#define DDS_CALLBACKS_H

#include "protocol/TTERcvRawMessageQueue.h"

typedef void (*DataCallback)(TTERcvRawMessage&);

#endif
