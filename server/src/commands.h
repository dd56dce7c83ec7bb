// The command line: what the arguments ask for, and each command that only
// prints (check-config, new-token, hash-token, --help, --version) as a
// function returning its output and exit code, so that main only prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ddns::server {

struct Command {
  enum class Kind {
    kRun,          // serve with the settings at configPath
    kCheckConfig,  // check the settings at configPath
    kNewToken,
    kHashToken,
    kHelp,
    kVersion,
    kUsageError,  // `error` says what is wrong; exit 2
  };
  Kind kind = Kind::kRun;
  std::string configPath;  // kRun, kCheckConfig: --config FILE or the default
  std::string error;
};

// `args` are the arguments after the program's name: [--config FILE],
// check-config [--config FILE], new-token, hash-token, --help (-h),
// --version. --config FILE may also be written --config=FILE, before or
// after check-config.
Command parseCommandLine(const std::vector<std::string>& args);

struct CommandOutput {
  std::string out;  // for standard output
  std::string err;  // for standard error
  int exitCode = 0;
};

// Every kind but kRun. `input` is what standard input holds (hash-token
// reads it; main reads it only then, and at most kMaxTokenInput + 1 bytes,
// so that a longer input is refused rather than cut); `credentialsDir` is
// $CREDENTIALS_DIRECTORY, for check-config.
CommandOutput runCommand(const Command& command, std::string_view input,
                         std::optional<std::string_view> credentialsDir);

// check-config: exit 0 and "FILE: ok" when the settings are sound, their
// secrets found as readSettings finds them with `credentialsDir`, else exit
// 1 with one line per fault on standard error.
CommandOutput checkConfig(const std::string& path,
                          std::optional<std::string_view> credentialsDir);

// new-token: the token on the first line, its settings line on the second.
CommandOutput newTokenCommand();

// hash-token: one token from `input`, a trailing line feed and carriage
// return stripped; its settings line. Exit 1 when the input is empty, holds
// more than one line or more than kMaxTokenInput bytes.
CommandOutput hashTokenCommand(std::string_view input);

inline constexpr std::size_t kMaxTokenInput = 4096;

std::string helpText();
std::string versionText();

}  // namespace ddns::server
