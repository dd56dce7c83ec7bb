/*
 * Turns numeric failure codes into short readable text. A fixed table is consulted first, and
 * describe falls back to the Windows message tables when it has no entry, so the table's wording
 * wins over the system's.
 */
#include "platform/windows/winhttp_errors.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <string_view>

#include "platform/url.h"
#include "platform/windows/windows_text.h"

namespace ddns::platform {

std::string errorName(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "stopped after 10 redirects";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "certificate not trusted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS error";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported protocol scheme";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
      return "headers and trailers larger than " +
             std::to_string(maxHeaderBytesPerHop) + " bytes";
    default:
      break;
  }
  // The empty string is the signal that makes describe use the system's text.
  return {};
}

std::string describe(DWORD code) {
  std::string name = errorName(code);
  wchar_t* buffer = nullptr;
  // WinHTTP's own messages live in winhttp.dll, so that module is searched before the system
  // table. Windows allocates the buffer and writes its address through the cast pointer; inserts
  // stay unexpanded because no arguments are passed.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
          FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, length));
    // System messages usually end in a period and line break, which would split the result:
    // "Access is denied.\r\n" for code 5 becomes "Access is denied (5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                             text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (name.empty()) name = text;
  if (name.empty()) name = "error";
  return name + " (" + std::to_string(code) + ")";
}

}  // namespace ddns::platform
