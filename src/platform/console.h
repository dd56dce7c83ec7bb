// Standard output for the program's lines. Every line the program prints goes
// through printLine: one write call per line, UTF-8 bytes as given, a lone
// line feed, nothing buffered and nothing ever written to standard error.
#pragma once

#include <string>
#include <string_view>

namespace ddns::platform {

// Writes `line` followed by "\n" in one piece. Write errors are ignored: a
// closed or full standard output never stops or ends the program. A line that
// a reader which stopped reading keeps from going out within 2 seconds is
// dropped; a line once begun is never split or mixed with another.
void printLine(std::string_view line);

// Prints "label text", the form of every error line.
void printLabelled(std::string_view label, std::string_view text);

// Each platform's own write, which printLine calls itself or from its writer
// thread: writes `whole`, a line with its "\n", to standard output in one
// call where the system allows, and returns once it is written or the write
// failed.
void writeToStandardOutput(const std::string& whole);

// Writes `whole` as writeToStandardOutput does when standard output takes it
// at once, without waiting for a reader, and returns true; returns false,
// having written nothing, when it would have to wait.
bool writeToStandardOutputAtOnce(const std::string& whole);

}  // namespace ddns::platform
