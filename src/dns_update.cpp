#include "dns_update.h"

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

std::string maskSecret(std::string_view text, std::string_view secret) {
  std::string masked;
  if (secret.empty()) return std::string(text);
  std::size_t start = 0;
  for (std::size_t found = text.find(secret); found != std::string_view::npos;
       found = text.find(secret, start)) {
    masked.append(text.substr(start, found - start)).append("***");
    start = found + secret.size();
  }
  masked.append(text.substr(start));
  return masked;
}

std::string lineForReplyBody(std::string_view body, std::string_view token) {
  ApiResponse apiResponse;
  if (auto error = decodeApiResponse(body, apiResponse)) {
    return "解析JSON失败: " + maskSecret(error->text, token);
  }
  return (apiResponse.Success ? "DNS 更新成功: " : "DNS 更新失败: ") +
         apiResponse.Message;
}

void updateDNS(platform::HttpClient& client, const std::string& domain,
               const std::string& token, const std::string& addr,
               const std::string& apiURL) {
  auto result = client.get(buildUpdateURL(apiURL, domain, token, addr));
  if (result.error) {
    const char* label = result.error->stage == platform::HttpError::Stage::kBody
                            ? "读取响应体失败:"
                            : "DNS 更新失败:";
    platform::printLabelled(label, maskSecret(result.error->text, token));
    return;
  }
  platform::printLine(lineForReplyBody(result.reply.body, token));
}

}  // namespace ddns
