#pragma once
/// What the presence channel asks of whoever hosts it: the desktop controller (which asks the
/// user) or the headless agent (which decides by the machine's automatic mode).

#include "tavro_agent/presence_client.h"

namespace tavro_agent {

/// The host's callbacks for the presence channel, in the order of its constructor.
struct RemoteCallbacks {
  /// Whether a dispatched tool may run; the answer may come later (the desktop pushes a
  /// confirm card), and a one-shot the channel abandons drops whatever waits on it.
  PresenceConfirm confirm;
  /// One line of remote activity.
  PresenceNotify notify;
  /// An operator's screen session started (true) or ended (false).
  PresenceSession session;
  /// Whether an operator may connect; null: every request is answered "not approved".
  PresenceApproval approval;
};

}  // namespace tavro_agent
