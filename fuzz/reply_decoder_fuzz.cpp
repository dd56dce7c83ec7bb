// Any reply body: the printed line takes one of its three forms, the message
// is well-formed UTF-8 and survives being encoded and decoded again, and a
// failure's text is short, printable and the same every time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "dns_update.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kSucceeded = "DNS 更新成功: ";
constexpr std::string_view kFailed = "DNS 更新失败: ";
constexpr std::string_view kUndecodable = "解析JSON失败: ";

// The code points of `text`, or nothing when it is not well-formed UTF-8:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> codePoints(std::string_view text) {
  std::u32string points;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t cp = lead;
    char32_t smallest = 0;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0u) == 0xC0u) {
      length = 2;
      cp = lead & 0x1Fu;
      smallest = 0x80;
    } else if ((lead & 0xF0u) == 0xE0u) {
      length = 3;
      cp = lead & 0x0Fu;
      smallest = 0x800;
    } else if ((lead & 0xF8u) == 0xF0u) {
      length = 4;
      cp = lead & 0x07u;
      smallest = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const char32_t next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return std::nullopt;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    points.push_back(cp);
    i += length;
  }
  return points;
}

bool isValidUtf8(std::string_view text) { return codePoints(text).has_value(); }

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::string hexEscape(char32_t unit) {
  char escape[7];
  std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
  return escape;
}

std::string openObject(const ddns::ApiResponse& response) {
  return response.Success ? R"({"success":true,"message":")"
                          : R"({"success":false,"message":")";
}

// The response as a JSON object, its message's UTF-8 as it is.
std::string plainJson(const ddns::ApiResponse& response) {
  std::string json = openObject(response);
  for (const char c : response.Message) {
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      json += hexEscape(static_cast<unsigned char>(c));
    } else {
      json += c;
    }
  }
  return json + "\"}";
}

// The response as a JSON object, every character of its message a \u escape
// (a surrogate pair above U+FFFF), in a member with a case-folded key.
std::string escapedJson(const ddns::ApiResponse& response,
                        const std::u32string& message) {
  std::string json = response.Success ? R"({"SUCCESS":true, "Message": ")"
                                      : R"({"Success":false, "MESSAGE": ")";
  for (const char32_t cp : message) {
    if (cp < 0x10000) {
      json += hexEscape(cp);
    } else {
      json += hexEscape(0xD800 + ((cp - 0x10000) >> 10));
      json += hexEscape(0xDC00 + ((cp - 0x10000) & 0x3FFu));
    }
  }
  return json + "\"}";
}

void checkDecodesTo(std::string_view json, const ddns::ApiResponse& want) {
  ddns::ApiResponse decoded;
  FUZZ_CHECK(!ddns::decodeApiResponse(json, decoded));
  FUZZ_CHECK(decoded.Success == want.Success);
  FUZZ_CHECK(decoded.Message == want.Message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  ddns::ApiResponse response;
  const std::optional<ddns::Error> error =
      ddns::decodeApiResponse(body, response);
  const std::string line = ddns::lineForReplyBody(body);

  // A response that already holds values fails or succeeds alike, and a
  // failure leaves it as it was.
  ddns::ApiResponse filled{true, "before"};
  const std::optional<ddns::Error> filledError =
      ddns::decodeApiResponse(body, filled);
  FUZZ_CHECK(error.has_value() == filledError.has_value());

  ddns::ApiResponse again;
  const std::optional<ddns::Error> againError =
      ddns::decodeApiResponse(body, again);
  FUZZ_CHECK(error.has_value() == againError.has_value());

  if (error) {
    FUZZ_CHECK(againError->text == error->text);
    FUZZ_CHECK(filledError->text == error->text);
    FUZZ_CHECK(filled.Success && filled.Message == "before");
    FUZZ_CHECK(!error->text.empty() && error->text.size() < 200);
    FUZZ_CHECK(isValidUtf8(error->text));
    FUZZ_CHECK(!hasControlCharacter(error->text));
    FUZZ_CHECK(line == std::string(kUndecodable) + error->text);
    return 0;
  }

  FUZZ_CHECK(again.Success == response.Success);
  FUZZ_CHECK(again.Message == response.Message);
  const std::optional<std::u32string> message = codePoints(response.Message);
  FUZZ_CHECK(message.has_value());
  FUZZ_CHECK(line == std::string(response.Success ? kSucceeded : kFailed) +
                         response.Message);
  checkDecodesTo(plainJson(response), response);
  checkDecodesTo(escapedJson(response, *message), response);
  return 0;
}
