/*
 * Both functions return a failure at once, whatever the primary, host or deadline; Updater::apply
 * turns such a failure into kDnserr with the text as its detail.
 */
#include "zone_primary.h"

namespace ddns::server {

Result<std::vector<std::string>> currentAddresses(const ZonePrimary&,
                                                  std::string_view, RecordType,
                                                  Deadline) {
  return Result<std::vector<std::string>>::failure("not built yet");
}

Result<bool> replaceRecord(const ZonePrimary&, std::string_view, RecordType,
                           std::string_view, std::uint32_t, Deadline) {
  return Result<bool>::failure("not built yet");
}

}  // namespace ddns::server
