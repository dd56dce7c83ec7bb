// Windows services talk to the Service Control Manager instead; the program
// runs there as a console program or a scheduled task, which have no such
// channel.

#include "platform/service_manager.h"

namespace ddns::platform {

void notifyServiceManager(std::string_view) {}

bool sendServiceNotification(const std::string&, std::string_view) {
  return false;
}

}  // namespace ddns::platform
