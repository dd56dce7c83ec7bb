// Windows has no such socket: services report to the Service Control
// Manager through its own API ("Service Control Manager",
// learn.microsoft.com/windows/win32/services/service-control-manager), and
// the program runs there as a console program or a scheduled task, which
// report to nothing.

#include "platform/service_manager.h"

namespace ddns::platform {

void notifyServiceManager(std::string_view) {}

bool sendServiceNotification(const std::string&, std::string_view) {
  return false;
}

}  // namespace ddns::platform
