/*
 * Checks the program's command line from the arguments to the printed text by calling its
 * functions directly. Arguments pass through parseCommandLine into a Command, and runCommand turns
 * that into a CommandOutput with an exit code and the texts for the two output streams. The exit
 * codes expected are 0 for success, 1 for a command that fails on its input and 2 for a usage
 * error. The token tests compare the output with tokenHashLine, and the configuration test works
 * on real files in a temporary directory.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "rules/tokens.h"
#include "settings.h"

namespace ddns::server {
namespace {

namespace fs = std::filesystem;
using Kind = Command::Kind;

TEST(ParseCommandLine, WhatTheArgumentsAskFor) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Kind kind;
    const char* config;  // for kRun and kCheckConfig
    const char* error;   // for kUsageError
  };
  const char* kDefault = "/etc/ddns-keeper-server/server.toml";
  // The option and the command may come in either order: "--config s.toml check-config" gives the
  // same Command as "check-config --config s.toml". Commands that take no file, such as new-token,
  // still carry the default path in configPath.
  const Case cases[] = {
      {"nothing: run", {}, Kind::kRun, kDefault, ""},
      {"run with a file", {"--config", "s.toml"}, Kind::kRun, "s.toml", ""},
      {"run with --config=",
       {"--config=/x/s.toml"},
       Kind::kRun,
       "/x/s.toml",
       ""},
      {"check-config", {"check-config"}, Kind::kCheckConfig, kDefault, ""},
      {"check-config with a file",
       {"check-config", "--config", "s.toml"},
       Kind::kCheckConfig,
       "s.toml",
       ""},
      {"the file first",
       {"--config", "s.toml", "check-config"},
       Kind::kCheckConfig,
       "s.toml",
       ""},
      {"new-token", {"new-token"}, Kind::kNewToken, kDefault, ""},
      {"hash-token", {"hash-token"}, Kind::kHashToken, kDefault, ""},
      {"--help", {"--help"}, Kind::kHelp, kDefault, ""},
      {"-h", {"-h"}, Kind::kHelp, kDefault, ""},
      {"--version", {"--version"}, Kind::kVersion, kDefault, ""},
      {"an unknown option",
       {"--verbose"},
       Kind::kUsageError,
       "",
       "unknown option --verbose"},
      {"an unknown command",
       {"serve"},
       Kind::kUsageError,
       "",
       "unknown command serve"},
      {"--config without a file",
       {"--config"},
       Kind::kUsageError,
       "",
       "--config needs a FILE"},
      {"--config= empty",
       {"--config="},
       Kind::kUsageError,
       "",
       "--config needs a FILE"},
      {"--config twice",
       {"--config", "a", "--config", "b"},
       Kind::kUsageError,
       "",
       "--config given twice"},
      {"two commands",
       {"new-token", "hash-token"},
       Kind::kUsageError,
       "",
       "one command at a time"},
      {"a command twice",
       {"check-config", "check-config"},
       Kind::kUsageError,
       "",
       "one command at a time"},
      {"--config with new-token",
       {"new-token", "--config", "s.toml"},
       Kind::kUsageError,
       "",
       "--config goes with running or check-config only"},
      {"a stray argument",
       {"check-config", "s.toml"},
       Kind::kUsageError,
       "",
       "unknown command s.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Command command = parseCommandLine(c.args);
    EXPECT_EQ(command.kind, c.kind);
    if (c.kind == Kind::kUsageError) {
      EXPECT_EQ(command.error, c.error);
      // A Command that holds a usage error may still be run. It prints nothing on out, and on err
      // the parser's message between the program's name and a hint: {"serve"} gives
      // "ddns-keeper-server: unknown command serve", then the hint on its own line.
      const CommandOutput output = runCommand(command, "", std::nullopt);
      EXPECT_EQ(output.exitCode, 2);
      EXPECT_EQ(output.out, "");
      EXPECT_EQ(output.err, std::string("ddns-keeper-server: ") + c.error +
                                "\nTry 'ddns-keeper-server --help'.\n");
    } else {
      EXPECT_EQ(command.configPath, c.config);
    }
  }
}

TEST(Commands, HelpAndVersion) {
  const CommandOutput help =
      runCommand(parseCommandLine({"--help"}), "", std::nullopt);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(
      help.out.starts_with("Usage: ddns-keeper-server [--config FILE]"));
  for (const char* word :
       {"check-config", "new-token", "hash-token", "--version",
        "/etc/ddns-keeper-server/server.toml"}) {
    // The words are looked for anywhere in the help, so its layout may change as long as each
    // stays in it.
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  const CommandOutput version =
      runCommand(parseCommandLine({"--version"}), "", std::nullopt);
  EXPECT_EQ(version.exitCode, 0);
  // regex_match needs the whole text to fit: three numbers joined by dots, then one line feed and
  // nothing more.
  EXPECT_TRUE(std::regex_match(
      version.out, std::regex("ddns-keeper-server [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  EXPECT_EQ(version.err, "");
}

TEST(Commands, NewTokenPrintsTheTokenAndItsSettingsLine) {
  const CommandOutput output = newTokenCommand();
  ASSERT_EQ(output.exitCode, 0) << output.err;
  const std::size_t newline = output.out.find('\n');
  // The token is 32 hex digits at indexes 0 to 31, so the line feed is at 32 and the settings line
  // starts at 33. A fatal check, because substr(33) throws on a shorter text.
  ASSERT_EQ(newline, 32u) << output.out;
  const std::string token = output.out.substr(0, 32);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(output.out.substr(33), tokenHashLine(token) + "\n");
  // Two calls must not give the same token, so a constant result fails here.
  EXPECT_NE(newTokenCommand().out, output.out);
}

TEST(Commands, HashTokenReadsOneTokenFromItsInput) {
  struct Case {
    const char* name;
    std::string input;
    int exitCode;
    std::string out;
    const char* err;
  };
  // Written out rather than taken from tokenHashLine, so that the hash itself is checked too. The
  // bare token and the two with a line ending must all give this line, which shows that the ending
  // is not hashed.
  const std::string abcLine =
      "token_sha256 = "
      "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n";
  // One line ending at the end is dropped before the input is judged. "\n" then leaves nothing and
  // counts as no token, while "abc\n\n" still has a line feed in it and counts as more than one
  // line. Leading spaces are kept and hashed.
  const Case cases[] = {
      {"bare", "abc", 0, abcLine, ""},
      {"with a line feed", "abc\n", 0, abcLine, ""},
      {"with CR LF", "abc\r\n", 0, abcLine, ""},
      {"spaces are the token's", " abc", 0, tokenHashLine(" abc") + "\n", ""},
      {"empty", "", 1, "",
       "ddns-keeper-server: hash-token: no token on standard input\n"},
      {"a line feed alone", "\n", 1, "",
       "ddns-keeper-server: hash-token: no token on standard input\n"},
      {"two lines", "abc\ndef\n", 1, "",
       "ddns-keeper-server: hash-token: give one token on one line\n"},
      {"two line feeds", "abc\n\n", 1, "",
       "ddns-keeper-server: hash-token: give one token on one line\n"},
      {"too long", std::string(kMaxTokenInput + 1, 'a'), 1, "",
       "ddns-keeper-server: hash-token: the token is too long\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandOutput output =
        runCommand(parseCommandLine({"hash-token"}), c.input, std::nullopt);
    EXPECT_EQ(output.exitCode, c.exitCode);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, c.err);
  }
}

TEST(Commands, CheckConfigPrintsOkOrEveryFault) {
  // mkdtemp writes the directory's real name over the X's, so the pattern must be a writable
  // string, and it holds the path afterwards.
  std::string pattern =
      (fs::temp_directory_path() / "ddns-commands-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string good = (dir / "good.toml").string();
  const std::string bad = (dir / "bad.toml").string();
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before check-config reads it.
  std::ofstream(good) << "listen = [\"127.0.0.1:8080\"]\n";
  std::ofstream(bad) << "listen = [\"127.0.0.1\"]\nport = 1\n";

  const CommandOutput ok = runCommand(
      parseCommandLine({"check-config", "--config", good}), "", std::nullopt);
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, good + ": ok\n");
  EXPECT_EQ(ok.err, "");

  // One run must report both faults, each with its own line number, rather than stop at the first.
  const CommandOutput faults = runCommand(
      parseCommandLine({"check-config", "--config", bad}), "", std::nullopt);
  EXPECT_EQ(faults.exitCode, 1);
  EXPECT_EQ(faults.out, "");
  EXPECT_EQ(faults.err, bad +
                            ":1: listen \"127.0.0.1\" has no port "
                            "(address:port)\n" +
                            bad + ":2: unknown key \"port\"\n");

  const CommandOutput missing =
      checkConfig((dir / "none.toml").string(), std::nullopt);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "cannot read " + (dir / "none.toml").string() +
                             ": No such file or directory\n");
  // The checks since mkdtemp are EXPECTs, which do not end the test, so a failed one still reaches
  // this removal.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ddns::server
