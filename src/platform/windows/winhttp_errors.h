// Text for the error codes WinHTTP and the system report, as the program's
// failure lines show them. Windows builds only.
#pragma once

#include <windows.h>

#include <string>

namespace ddns::platform {

// The program's own short name for `code`, for the failures it names itself
// (timeouts, lookups, connections, TLS, oversized headers); empty for others.
std::string errorName(DWORD code);

// Text for a WinHTTP or system error code: the program's name for it, else
// the system's own words, else "error", then the code; never empty.
std::string describe(DWORD code);

}  // namespace ddns::platform
