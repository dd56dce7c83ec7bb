// Tells the service manager how the program is doing, through the
// notification protocol of sd_notify(3): one Unix datagram per state to the
// socket that $NOTIFY_SOCKET names. Without that variable (a console run, a
// plain service, Windows) nothing is sent.
#pragma once

#include <string>
#include <string_view>

namespace ddns::platform {

// Sends `state` (such as "READY=1") to the socket $NOTIFY_SOCKET names, once.
// Does nothing when the variable is unset or empty; a failure to send is
// ignored, since the service manager acts on a missing notification itself.
void notifyServiceManager(std::string_view state);

// Sends `state` as one datagram to the Unix socket at `socketPath`: a path, or
// an abstract name when it starts with '@'. Returns false when the path is
// not one such socket can have or the datagram could not be sent; always
// false on Windows.
bool sendServiceNotification(const std::string& socketPath,
                             std::string_view state);

}  // namespace ddns::platform
