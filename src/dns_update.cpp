#include "dns_update.h"

#include "platform/console.h"

namespace ddns {

std::string lineForReplyBody(std::string_view body) {
  ApiResponse apiResponse;
  if (auto error = decodeApiResponse(body, apiResponse)) {
    return "解析JSON失败: " + error->text;
  }
  return (apiResponse.Success ? "DNS 更新成功: " : "DNS 更新失败: ") +
         apiResponse.Message;
}

void updateDNS(platform::HttpClient&, const std::string&, const std::string&,
               const std::string&, const std::string&) {}

std::string buildUpdateURL(std::string_view, std::string_view,
                           std::string_view, std::string_view) {
  return {};
}

std::string maskSecret(std::string_view text, std::string_view) {
  return std::string(text);
}

}  // namespace ddns
