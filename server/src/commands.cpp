/*
 * Turns the arguments into one Command, and a Command that only prints into its text and exit
 * code. Parsing stops at the first fault and returns it as a kUsageError command, so faults take
 * the same path through runCommand as the other kinds. Nothing here writes to a stream; the output
 * goes back to the caller. The exit code is 0 for success, 1 when a command fails at its work and
 * 2 for a wrong call.
 */
#include "commands.h"

#include "rules/tokens.h"
#include "settings.h"

namespace ddns::server {

namespace {

Command usageError(std::string text) {
  Command command;
  command.kind = Command::Kind::kUsageError;
  command.error = std::move(text);
  return command;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& args) {
  // The kind starts as kRun, so a command line without a command word means serving.
  Command command;
  command.configPath = kDefaultSettingsPath;
  bool named = false;        // a command word came
  bool configGiven = false;  // --config came
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--config" || arg.starts_with("--config=")) {
      if (configGiven) return usageError("--config given twice");
      if (arg == "--config") {
        if (i + 1 == args.size()) return usageError("--config needs a FILE");
        // Takes the next argument whatever it looks like, and steps over it: in "--config --help"
        // the file is "--help".
        command.configPath = args[++i];
      } else {
        command.configPath = arg.substr(std::string_view("--config=").size());
      }
      // Catches both "--config=" with nothing after it and an empty argument after "--config".
      if (command.configPath.empty()) {
        return usageError("--config needs a FILE");
      }
      configGiven = true;
      continue;
    }
    // Left unset here: each branch below either sets it or returns.
    Command::Kind kind;
    if (arg == "check-config") {
      kind = Command::Kind::kCheckConfig;
    } else if (arg == "new-token") {
      kind = Command::Kind::kNewToken;
    } else if (arg == "hash-token") {
      kind = Command::Kind::kHashToken;
    } else if (arg == "--help" || arg == "-h") {
      kind = Command::Kind::kHelp;
    } else if (arg == "--version") {
      kind = Command::Kind::kVersion;
    } else if (arg.starts_with("-")) {
      // Has to come after the known options, which start with a dash as well.
      return usageError("unknown option " + arg);
    } else {
      return usageError("unknown command " + arg);
    }
    // Looks at whether a word came, not which, so "new-token new-token" is refused too. An unknown
    // second word has already been refused by name above.
    if (named) return usageError("one command at a time");
    named = true;
    command.kind = kind;
  }
  // Can be decided only after the loop, since --config may stand before the command word, as in
  // "--config FILE new-token".
  if (configGiven && command.kind != Command::Kind::kRun &&
      command.kind != Command::Kind::kCheckConfig) {
    return usageError("--config goes with running or check-config only");
  }
  return command;
}

CommandOutput runCommand(const Command& command, std::string_view input,
                         std::optional<std::string_view> credentialsDir) {
  switch (command.kind) {
    case Command::Kind::kCheckConfig:
      return checkConfig(command.configPath, credentialsDir);
    case Command::Kind::kNewToken:
      return newTokenCommand();
    case Command::Kind::kHashToken:
      return hashTokenCommand(input);
    case Command::Kind::kHelp:
      return {helpText(), "", 0};
    case Command::Kind::kVersion:
      return {versionText(), "", 0};
    case Command::Kind::kUsageError:
      return {"",
              "ddns-keeper-server: " + command.error +
                  "\nTry 'ddns-keeper-server --help'.\n",
              2};
    case Command::Kind::kRun:
      break;
  }
  // Serving is main's to wire; it never asks for this.
  return {"", "ddns-keeper-server: nothing to print for running\n", 2};
}

CommandOutput checkConfig(const std::string& path,
                          std::optional<std::string_view> credentialsDir) {
  const auto settings = readSettings(path, credentialsDir);
  // The error's text may run over several lines, one per fault; only the last line end is added
  // here.
  if (settings.error) return {"", settings.error->text + "\n", 1};
  return {path + ": ok\n", "", 0};
}

CommandOutput newTokenCommand() {
  const auto token = newToken();
  if (token.error) {
    return {"", "ddns-keeper-server: " + token.error->text + "\n", 1};
  }
  return {token.value + "\n" + tokenHashLine(token.value) + "\n", "", 0};
}

CommandOutput hashTokenCommand(std::string_view input) {
  // Measured before the line end is stripped, so that counts too: 4,096 bytes of token and a line
  // feed make 4,097 and are refused.
  if (input.size() > kMaxTokenInput) {
    return {"", "ddns-keeper-server: hash-token: the token is too long\n", 1};
  }
  // The line feed goes first because it stands last in "\r\n". At most one of each is removed, so
  // "abc\n\n" keeps a line feed and is refused below as more than one line.
  if (input.ends_with('\n')) input.remove_suffix(1);
  if (input.ends_with('\r')) input.remove_suffix(1);
  // Tested after the stripping, so that a lone line end counts as no token.
  if (input.empty()) {
    return {"", "ddns-keeper-server: hash-token: no token on standard input\n",
            1};
  }
  if (input.find_first_of("\r\n") != std::string_view::npos) {
    return {"", "ddns-keeper-server: hash-token: give one token on one line\n",
            1};
  }
  return {tokenHashLine(input) + "\n", "", 0};
}

std::string helpText() {
  // Starting from a std::string makes each + below join text; a literal and a plain pointer cannot
  // be added.
  return std::string(
             "Usage: ddns-keeper-server [--config FILE]\n"
             "       ddns-keeper-server check-config [--config FILE]\n"
             "       ddns-keeper-server new-token\n"
             "       ddns-keeper-server hash-token < TOKEN\n"
             "\n"
             "Takes updates of A and AAAA records over HTTP(S) and applies "
             "them to\nthe zones' primaries as signed RFC 2136 updates.\n"
             "\n"
             "  --config FILE  the settings (default ") +
         kDefaultSettingsPath +
         ")\n"
         "  check-config   check the settings: exit 0 when sound, else 1 "
         "with\n"
         "                 one line per fault\n"
         "  new-token      print a new token and its token_sha256 line\n"
         "  hash-token     print the token_sha256 line of the token on\n"
         "                 standard input\n"
         "  --help         print this\n"
         "  --version      print the version\n";
}

std::string versionText() {
  return std::string("ddns-keeper-server ") + DDNS_VERSION + "\n";
}

}  // namespace ddns::server
