#include "dns_update.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/console.h"

namespace ddns {

std::string buildUpdateURL(std::string_view apiURL, std::string_view domain,
                           std::string_view token, std::string_view addr) {
  std::string url;
  url.reserve(apiURL.size() + domain.size() + token.size() + addr.size() + 24);
  url.append(apiURL).append("?domain=").append(domain);
  url.append("&token=").append(token).append("&addr=").append(addr);
  return url;
}

namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// `token` percent-encoded: every byte that `encodeAll` picks as "%XX" with
// `hex` digits, a space as "+" when `plusForSpace`.
std::string encodedToken(std::string_view token, const char* hex,
                         bool (*encodeAll)(unsigned char), bool plusForSpace) {
  std::string out;
  for (char c : token) {
    auto byte = static_cast<unsigned char>(c);
    if (plusForSpace && c == ' ') {
      out.push_back('+');
    } else if (encodeAll(byte)) {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string maskToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  std::string decodedPlus(token);
  std::replace(decodedPlus.begin(), decodedPlus.end(), '+', ' ');
  // The request line encodes only what a URL cannot hold; a server or a
  // library that echoes the query may encode every reserved byte.
  auto urlUnsafe = [](unsigned char c) { return c <= 0x20 || c >= 0x7f; };
  auto reserved = [](unsigned char c) { return !isUnreserved(c); };
  std::vector<std::string> forms = {std::string(token), decodedPlus};
  for (const char* hex : {"0123456789ABCDEF", "0123456789abcdef"}) {
    for (bool plus : {false, true}) {
      forms.push_back(encodedToken(token, hex, +urlUnsafe, plus));
      forms.push_back(encodedToken(token, hex, +reserved, plus));
    }
  }
  // The longest form first, so that a shorter one inside it cannot leave a
  // tail of the longer one behind.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
  std::string masked(text);
  for (const auto& form : forms) masked = maskSecret(masked, form);
  return masked;
}

std::string lineForReplyBody(std::string_view body, std::string_view token) {
  ApiResponse apiResponse;
  if (auto error = decodeApiResponse(body, apiResponse)) {
    return "解析JSON失败: " + maskToken(error->text, token);
  }
  // APIs do echo a rejected token in their message, so it is masked there
  // too.
  return (apiResponse.Success ? "DNS 更新成功: " : "DNS 更新失败: ") +
         maskToken(apiResponse.Message, token);
}

void updateDNS(platform::HttpClient& client, const std::string& domain,
               const std::string& token, const std::string& addr,
               const std::string& apiURL) {
  auto result = client.get(buildUpdateURL(apiURL, domain, token, addr));
  if (result.error) {
    const char* label = result.error->stage == platform::HttpError::Stage::kBody
                            ? "读取响应体失败:"
                            : "DNS 更新失败:";
    platform::printLabelled(label, maskToken(result.error->text, token));
    return;
  }
  platform::printLine(lineForReplyBody(result.reply.body, token));
}

}  // namespace ddns
