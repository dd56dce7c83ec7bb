// Starting and stopping the tests' helper processes (the loopback servers),
// one implementation per platform.
#pragma once

#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace ddns::test {

// Starts `args` (args[0] looked up on the PATH) with a pipe on its standard
// input. Throws when the process cannot start.
void startHelperProcess(const std::vector<std::string>& args,
                        HelperProcess& process);

// Sleeps for `milliseconds`.
void pause(int milliseconds);

// Closes its standard input (which ends a loopback server), then kills it
// and waits for it, for a server stuck in a stall.
void stopHelperProcess(HelperProcess& process);

// A path of the Unix file system as this process opens it: unchanged on
// POSIX, through wine's Z: drive on Windows.
std::string localPath(const std::string& unixPath);

long long currentProcessId();

}  // namespace ddns::test
