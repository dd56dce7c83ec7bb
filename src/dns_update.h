// Sends one update to the dynamic-DNS API and prints its outcome as one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/http_client.h"
#include "platform/url.h"

namespace ddns {

// The API's reply, decoded from its JSON object.
struct ApiResponse {
  bool Success = false;
  std::string Message;
};

// GETs the update URL on `client` and prints one line: the API's verdict, or
// the step that failed. The token never appears in what is printed.
void updateDNS(platform::HttpClient& client, const std::string& domain,
               const std::string& token, const std::string& addr,
               const std::string& apiURL);

// "apiURL?domain=D&token=T&addr=A", each value inserted unchanged.
std::string buildUpdateURL(std::string_view apiURL, std::string_view domain,
                           std::string_view token, std::string_view addr);

// The line that updateDNS prints for a reply `body` that arrived whole: the
// API's verdict with its message, or the decoding failure, with `token`
// masked (maskToken) in the text.
std::string lineForReplyBody(std::string_view body,
                             std::string_view token = {});

// Decodes one JSON reply body (RFC 8259) into `response`, which the caller
// passes zeroed. Keys match "success" and "message" exactly or, failing
// that, under Unicode simple case folding; others are skipped. A null leaves a
// field as it was. Returns an error for anything but one JSON value with
// white space around it, for a value of the wrong kind, and for a top-level
// value other than an object or null. `Message` is always valid UTF-8.
std::optional<Error> decodeApiResponse(std::string_view body,
                                       ApiResponse& response);

using platform::maskSecret;

// `text` with `token` masked in every form a server or an HTTP library may
// echo it: as sent, with "+" read as a space, and percent-encoded with upper
// or lower case hex digits, a space as "%20" or "+".
std::string maskToken(std::string_view text, std::string_view token);

}  // namespace ddns
