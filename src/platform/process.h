// Process-wide preparation and the pause between passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ddns::platform {

// Call once at start, before any other thread or request exists. On POSIX it
// opens /dev/null on any closed standard stream, and makes writes to a closed
// pipe or socket fail with an error instead of ending the process.
void prepareProcess();

// Blocks the calling thread for `duration`; returns early on no signal the
// program expects.
void sleepFor(std::chrono::seconds duration);

// This process's ID; a child made by fork has an ID of its own.
std::int64_t processID();

// The process environment: the value of `name`, or nothing when it is unset.
std::optional<std::string> readEnvironment(const char* name);

}  // namespace ddns::platform
