/*
 * Gives fixed answers whatever the arguments: the code 911, an empty JSON string literal, and
 * default-constructed replies.
 */
#include "replies.h"

namespace ddns::server {

std::string_view outcomeCode(Outcome) { return "911"; }
Reply clientReply(Outcome, std::string_view) { return {}; }
std::string jsonString(std::string_view) { return "\"\""; }
Reply dyndns2Reply(const std::vector<HostLine>&) { return {}; }
Reply dyndns2Challenge() { return {}; }
Reply checkipReply(const IpAddress&) { return {}; }
Reply statusReply(unsigned) { return {}; }

}  // namespace ddns::server
