// SPDX-License-Identifier: Apache-2.0
// ZOLQueuedHandlers.h
//
// Library-internal: the agent's handlers of a queued subscription, which hand
// each delivery to the subscription's channel.

#pragma once

#include "ZOLClassInfo.h"
#include "ZOLNotificationAgent.h"
#include "ZOLQueuedSubscription.h"

namespace zol_detail {

// Bodies called on the channel, which is no shared object, so that the pass
// takes no lock for them.
ZOLNotificationAgent::EventHandler makeQueuedEventHandler(ZOLQueuedChannel* channel);
ZOLNotificationAgent::NotificationHandler makeQueuedNotificationHandler(ZOLQueuedChannel* channel,
                                                                        const ZOLClassInfo& c);

}  // namespace zol_detail
