// Linux: moves the calling thread into a network namespace for a scope.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "support/whole_program.h"

namespace ddns::test {

// Runs the calling thread, and the sockets it opens, in a namespace that
// `ip netns` made, for as long as it lives.
class InNamespace {
 public:
  explicit InNamespace(const Namespace& where)
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    std::string path = "/var/run/netns/" + where.name();
    int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

}  // namespace ddns::test
