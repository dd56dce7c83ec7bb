/*
 * Keeps the capacity and the number of changes it is given but consults neither: no address is
 * reported locked, no failure is counted, and every reservation succeeds, whatever the address,
 * name or time.
 */
#include "limits.h"

namespace ddns::server {

FailureLock::FailureLock(std::size_t capacity) : capacity_(capacity) {}
bool FailureLock::locked(const IpAddress&, Clock::time_point) { return false; }
bool FailureLock::recordFailure(const IpAddress&, Clock::time_point) {
  return false;
}
std::size_t FailureLock::tracked() const { return 0; }
std::size_t FailureLock::Hash::operator()(const IpAddress&) const { return 0; }
void FailureLock::forget(const IpAddress&) {}

ChangeBudget::ChangeBudget(std::size_t changes) : changes_(changes) {}
bool ChangeBudget::tryReserve(std::string_view, Clock::time_point) {
  return true;
}
void ChangeBudget::release(std::string_view, Clock::time_point) {}

}  // namespace ddns::server
