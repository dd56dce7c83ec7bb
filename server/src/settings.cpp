#include "settings.h"

namespace ddns::server {

const HostSettings* Settings::findHost(std::string_view) const {
  return nullptr;
}
const HostSettings* authenticateHost(const Settings&, std::string_view,
                                     std::string_view) {
  return nullptr;
}
std::string resolvePath(std::string_view, std::string_view path) {
  return std::string(path);
}
Result<Settings> parseSettings(std::string_view, const std::string&) {
  return Result<Settings>::failure("not yet");
}
Result<Settings> readSettings(const std::string& path) {
  return Result<Settings>::failure(path + ": not read yet");
}

}  // namespace ddns::server
