/*
 * Refuses every query, client request and dyndns2 request with one failure text, and yields
 * default credentials whatever the header holds.
 */
#include "query.h"

namespace ddns::server {

Result<QueryPairs> parseQuery(std::string_view) {
  return Result<QueryPairs>::failure("not yet");
}
Result<ClientRequest> parseClientRequest(std::string_view) {
  return Result<ClientRequest>::failure("not yet");
}
Result<Dyndns2Request> parseDyndns2Request(std::string_view) {
  return Result<Dyndns2Request>::failure("not yet");
}
BasicCredentials parseBasicCredentials(std::optional<std::string_view>) {
  return {};
}

}  // namespace ddns::server
