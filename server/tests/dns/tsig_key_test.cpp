/*
 * Checks the reader of key files in BIND's syntax, first on plain text through parseTsigKey, then
 * on paths through readTsigKeyFile. Both return either an error with a text or a value with the
 * key's name, algorithm and secret, so the tests look at the error before the value. A fault in
 * the text is reported with its line number, and the file reader puts the path in front of that
 * number. The last test reads files made by tsig-keygen, where that tool is installed.
 */
#include "dns/tsig_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ddns::server {
namespace {

// The reader must hand the secret back as the base64 text it found, so the tests compare it with
// this string unchanged.
constexpr const char* kSecret = "86empFkL4h3oNO8S4rlAfQMlLswrX8kp0q34nvuf1Xd=";

// Whatever the form in the file, the name comes back in lower case with a final dot and the
// algorithm in its short lower-case form: "ddns" becomes "ddns." and "hmac-md5.sig-alg.reg.int"
// becomes "hmac-md5". The two statements may come in either order.
TEST(TsigKeyTest, ReadsTheKeyClauseInItsForms) {
  struct Case {
    const char* name;
    std::string text;
    const char* keyName;
    const char* algorithm;
  };
  const std::string secret = kSecret;
  const Case cases[] = {
      {"as tsig-keygen writes it",
       "key \"ddns-keeper\" {\n\talgorithm hmac-sha256;\n\tsecret \"" + secret +
           "\";\n};\n",
       "ddns-keeper.", "hmac-sha256"},
      {"on one line, absolute name, capitals",
       "KEY \"Home.Example.ORG.\"{ALGORITHM HMAC-SHA512;SECRET \"" + secret +
           "\";};",
       "home.example.org.", "hmac-sha512"},
      {"a bare name, secret first, no final newline",
       "key ddns { secret \"" + secret + "\"; algorithm hmac-sha1; };", "ddns.",
       "hmac-sha1"},
      {"comments of every kind, between every token",
       "# made by hand\n// for the update server\n/* a comment\n over lines "
       "*/key/**/\"k\"# here\n{ // there\nalgorithm /* x */ hmac-md5 ;\n"
       "secret\n\"" +
           secret + "\"\n;\n}\n;\n# the end\n",
       "k.", "hmac-md5"},
      {"HMAC-MD5 by its registry name",
       "key k { algorithm hmac-md5.sig-alg.reg.int; secret \"" + secret +
           "\"; };",
       "k.", "hmac-md5"},
      {"white space of every kind",
       "\r\n key\t\"k\"\r\n{\r\n algorithm\t"
       "hmac-sha256 ;\r\n secret \"" +
           secret + "\" ;\r\n } ;\r\n",
       "k.", "hmac-sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parseTsigKey(c.text);
    // A fatal check, so that value is read only when there is no error.
    ASSERT_FALSE(key.error) << key.error->text;
    EXPECT_EQ(key.value.name, c.keyName);
    EXPECT_EQ(key.value.algorithm, c.algorithm);
    EXPECT_EQ(key.value.secret, kSecret);
  }
}

TEST(TsigKeyTest, NamesTheLineOfEachFaultAndNeverTheSecret) {
  struct Case {
    const char* name;
    std::string text;
    // A part of the message that must appear somewhere in it, not the whole message.
    const char* error;
  };
  // The secrets below are made to be recognised if an error shows them.
  const std::string good = "c2VjcmV0c2VjcmV0c2VjcmV0";
  const std::string head = "key \"k\" {\n  algorithm hmac-sha256;\n";
  const Case cases[] = {
      {"empty", "", "line 1: no key in the file"},
      {"comments only", "# a\n// b\n/* c */\n", "line 1: no key in the file"},
      {"a comment not closed", "key k {\n/* open\n\n", "line 2: a comment"},
      {"a lone slash", "key k / { };", "line 1: a lone \"/\""},
      {"another clause", "server 192.0.2.1 { };",
       "line 1: the file must begin"},
      {"no name", "key { algorithm hmac-sha256; };",
       "line 1: the key's name must follow"},
      {"a name with an empty label", "key \"a..b\" { };",
       "line 1: the key's name \"a..b\" is not a DNS name"},
      {"a label over 63 bytes", "key \"" + std::string(64, 'a') + ".b\" { };",
       "is not a DNS name"},
      {"no brace", "key k\nalgorithm hmac-sha256;",
       "line 2: \"{\" must follow"},
      {"no algorithm", "key k {\n secret \"" + good + "\";\n};\n",
       "line 3: the key has no algorithm"},
      {"no secret", "key k {\n algorithm hmac-sha256;\n};\n",
       "line 3: the key has no secret"},
      {"an algorithm ldns cannot sign with", "key k {\n algorithm hmac-sha384;",
       "line 2: algorithm \"hmac-sha384\" is not supported (hmac-md5, "
       "hmac-sha1, hmac-sha256, hmac-sha512)"},
      {"hmac-sha224", "key k { algorithm hmac-sha224; };",
       "line 1: algorithm \"hmac-sha224\" is not supported"},
      {"a truncated HMAC", "key k { algorithm hmac-sha256-128; };",
       "is not supported"},
      {"two algorithms", head + "  algorithm hmac-sha512;\n",
       "line 3: a second algorithm"},
      {"two secrets",
       head + "  secret \"" + good + "\";\n  secret \"" + good + "\";\n",
       "line 4: a second secret"},
      {"an unknown statement", head + "  secrte \"" + good + "\";\n",
       "line 3: unknown statement \"secrte\""},
      {"a statement without its name", head + "  \"" + good + "\";\n",
       "line 3: a statement (algorithm or secret) must come here"},
      {"a secret not quoted", head + "  secret " + good + ";\n",
       "line 3: the secret must be a quoted string"},
      {"a secret with a character outside base64",
       head + "  secret \"c2VjcmV0!2VjcmV0c2VjcmV0\";\n",
       "line 3: the secret is not base64"},
      {"a secret of a length base64 cannot have",
       head + "  secret \"c2VjcmV0c2VjcmV0c2VjcmV\";\n",
       "line 3: the secret is not base64"},
      {"padding inside the secret",
       head + "  secret \"c2Vj=mV0c2VjcmV0c2VjcmV0\";\n",
       "line 3: the secret is not base64"},
      {"an empty secret", head + "  secret \"\";\n",
       "line 3: the secret is not base64"},
      {"a secret not closed", head + "  secret \"" + good + ";\n};\n",
       "line 3: a string opened here is not closed"},
      {"no semicolon after the secret",
       head + "  secret \"" + good + "\"\n};\n",
       "line 4: \";\" must end the secret statement"},
      {"the clause not closed", head + "  secret \"" + good + "\";\n",
       "line 4: the key's \"{\" is not closed"},
      {"no semicolon after the clause", head + "  secret \"" + good + "\";\n}",
       "line 4: \";\" must follow the key's \"}\""},
      {"two keys",
       head + "  secret \"" + good + "\";\n};\nkey \"other\" { };\n",
       "line 5: more after the key: the file holds one key only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parseTsigKey(c.text);
    ASSERT_TRUE(key.error);
    EXPECT_NE(key.error->text.find(c.error), std::string::npos)
        << key.error->text;
    // The secrets in the table that are not empty begin with these four characters, malformed ones
    // included. Finding them in a message means that it quotes the secret.
    EXPECT_EQ(key.error->text.find("c2Vj"), std::string::npos)
        << key.error->text;
  }
}

// Gives each test a new directory of its own under /tmp, removed with its contents when the test
// ends.
class TsigKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A char array and not a pointer to a literal, because mkdtemp writes the real name into it.
    char pattern[] = "/tmp/ddns-tsig-key-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  // GoogleTest calls this even when SetUp fails. directory_ is then still empty, and rm is given
  // no path to delete.
  void TearDown() override { std::system(("rm -rf " + directory_).c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = directory_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::string directory_;
};

TEST_F(TsigKeyFileTest, NamesTheFileAndLine) {
  std::string good = write("good.key",
                           "key \"k\" {\n algorithm hmac-sha256;\n"
                           " secret \"" +
                               std::string(kSecret) + "\";\n};\n");
  std::string bad = write("bad.key",
                          "key \"k\" {\n algorithm hmac-sha256;\n"
                          " secret \"not base64\";\n};\n");
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: reads
  };
  // A fault in the text gives "path:line: ...", a fault of the file itself only "path: ...". The
  // large file is 70 * 1024 = 71680 bytes of "#", which as text is one long comment. The expected
  // message shows that the size is judged and not the lack of a key.
  const Case cases[] = {
      {"a good file", good, ""},
      {"a fault on line 3", bad, bad + ":3: the secret is not base64"},
      {"no such file", directory_ + "/none.key",
       directory_ + "/none.key: cannot open: No such file or directory"},
      {"a directory", directory_, directory_ + ": not a regular file"},
      {"too large", write("large.key", std::string(70 * 1024, '#')),
       directory_ + "/large.key: too large for a key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = readTsigKeyFile(c.path);
    if (c.error.empty()) {
      ASSERT_FALSE(key.error) << key.error->text;
      EXPECT_EQ(key.value.name, "k.");
      EXPECT_EQ(key.value.secret, kSecret);
    } else {
      ASSERT_TRUE(key.error);
      EXPECT_EQ(key.error->text, c.error);
    }
  }
}

// What BIND's own tool writes, for each algorithm both sides take.
TEST_F(TsigKeyFileTest, ReadsWhatTsigKeygenWrites) {
  // The shell's "command -v" fails when it finds no such program. The test is then skipped, so
  // that a machine without BIND's tools does not count as a failure.
  if (std::system("command -v tsig-keygen >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tsig-keygen (bind9) is not installed";
  }
  for (const char* algorithm :
       {"hmac-md5", "hmac-sha1", "hmac-sha256", "hmac-sha512"}) {
    SCOPED_TRACE(algorithm);
    std::string path = directory_ + "/" + algorithm + ".key";
    // The path goes into the shell command without quotes. That works because it is made of fixed
    // plain characters and the letters and digits that mkdtemp puts in.
    std::string command = std::string("tsig-keygen -a ") + algorithm +
                          " home.dyn.example.org > " + path;
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto key = readTsigKeyFile(path);
    ASSERT_FALSE(key.error) << key.error->text;
    // The tool was given the name without a final dot, and the reader must return it as an
    // absolute name.
    EXPECT_EQ(key.value.name, "home.dyn.example.org.");
    EXPECT_EQ(key.value.algorithm, algorithm);
    // The tool makes a new secret on each run, so there is no fixed value to compare it with.
    EXPECT_FALSE(key.value.secret.empty());
  }
}

}  // namespace
}  // namespace ddns::server
