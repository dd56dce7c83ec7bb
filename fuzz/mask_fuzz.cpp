// Any text and secret (the first byte gives the secret's length, at most 15;
// the secret follows, then the text): maskSecret replaces exactly the
// occurrences that a left-to-right scan finds, maskToken leaves no occurrence
// of the token, and the line for a reply body masks the token in a decoding
// failure's text and in the API's message alike. The secret as the password
// of a URL, followed by the text, never shows: the masked URL keeps its start
// and then only a tail of what came after the password.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dns_update.h"
#include "fuzz_check.h"
#include "platform/url.h"

namespace {

constexpr std::string_view kMask = "***";

// Every occurrence of `secret`, leftmost first and without overlaps, becomes
// the mask.
std::string referenceMask(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string masked;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i).starts_with(secret)) {
      masked += kMask;
      i += secret.size();
    } else {
      masked += text[i];
      ++i;
    }
  }
  return masked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view secret;
  std::string_view text;
  if (!input.empty()) {
    const std::size_t length =
        std::min<std::size_t>(data[0] & 0x0Fu, input.size() - 1);
    secret = input.substr(1, length);
    text = input.substr(1 + length);
  }

  const std::string masked = ddns::maskSecret(text, secret);
  FUZZ_CHECK(masked == referenceMask(text, secret));
  if (secret.empty()) FUZZ_CHECK(masked == text);
  // Only a secret with a '*' in it can reappear: the mask makes one.
  if (!secret.empty() && secret.find('*') == std::string_view::npos) {
    FUZZ_CHECK(masked.find(secret) == std::string::npos);
  }

  // Only a token with a '*' in it can reappear: the mask makes one.
  const bool canReappear = secret.find('*') != std::string_view::npos;
  const std::string maskedToken = ddns::maskToken(text, secret);
  if (secret.empty()) FUZZ_CHECK(maskedToken == text);
  if (!secret.empty() && !canReappear) {
    FUZZ_CHECK(maskedToken.find(secret) == std::string::npos);
  }

  const std::string start = "https://alice:";
  const std::string url = start + std::string(secret) + "@" + std::string(text);
  const std::string maskedURL = ddns::platform::maskURLPassword(url);
  FUZZ_CHECK(maskedURL.starts_with(start + std::string(kMask) + "@"));
  const std::string_view shown =
      std::string_view(maskedURL).substr(start.size() + kMask.size());
  FUZZ_CHECK(url.ends_with(shown));
  FUZZ_CHECK(url.size() - shown.size() >= start.size() + secret.size());

  ddns::ApiResponse response;
  const std::optional<ddns::Error> error =
      ddns::decodeApiResponse(text, response);
  const std::string line = ddns::lineForReplyBody(text, secret);
  if (error) {
    FUZZ_CHECK(line == "解析JSON失败: " + ddns::maskToken(error->text, secret));
  } else {
    FUZZ_CHECK(line ==
               (response.Success ? "DNS 更新成功: " : "DNS 更新失败: ") +
                   ddns::maskToken(response.Message, secret));
  }
  return 0;
}
