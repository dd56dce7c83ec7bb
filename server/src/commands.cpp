#include "commands.h"

namespace ddns::server {

Command parseCommandLine(const std::vector<std::string>&) { return {}; }
CommandOutput runCommand(const Command&, std::string_view) { return {}; }
CommandOutput checkConfig(const std::string&) { return {}; }
CommandOutput newTokenCommand() { return {}; }
CommandOutput hashTokenCommand(std::string_view) { return {}; }
std::string helpText() { return ""; }
std::string versionText() { return ""; }

}  // namespace ddns::server
