// The host's callbacks. The data callback gets one call per frame received
// from a card, on the publisher's thread; the two state callbacks get the
// once-a-second reports, on the heartbeat's thread. Every argument is valid
// during the call only.
//
// Installed with Kalvor.h; the topic headers are named relative to this one so
// that the public headers need no include path of their own.
#ifndef DDS_CALLBACKS_H
#define DDS_CALLBACKS_H

#include "../protocol/TTECardState.h"
#include "../protocol/TTERcvRawMessageQueue.h"
#include "../protocol/TTEServiceState.h"

typedef void (*DataCallback)(TTERcvRawMessage&);
typedef void (*CardStateCallback)(TTECardState&);
typedef void (*ServiceStateCallback)(TTEServiceState&);

#endif
