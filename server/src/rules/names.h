// Domain names as the server compares them: without regard to case and a
// trailing dot, held absolute and in lower case ("home.dyn.example.org.").
#pragma once

#include <string>
#include <string_view>

namespace ddns::server {

// The name in lower case (ASCII only) with one trailing dot; "" stays "".
std::string canonicalName(std::string_view name);

// True when `name` (with or without one trailing dot) is a host name a
// record can be set for: two labels or more, each 1 to 63 letters, digits or
// hyphens, not starting or ending with a hyphen, at most 253 characters, the
// last label not all digits.
bool isHostName(std::string_view name);

// True when `name` equals `zone` or lies below it; both canonical.
bool inZone(std::string_view name, std::string_view zone);

}  // namespace ddns::server
