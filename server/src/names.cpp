/*
 * Returns a name unchanged as its canonical form, and recognises no host name or zone membership.
 */
#include "names.h"

namespace ddns::server {

std::string canonicalName(std::string_view name) { return std::string(name); }
bool isHostName(std::string_view) { return false; }
bool inZone(std::string_view, std::string_view) { return false; }

}  // namespace ddns::server
