// The relay's editions of base-library pieces, linked in place of the shared
// ones: the logged-information level, the TLS 1.2 server context with its
// progress lines, and the version texts.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <syslog.h>

#include <cstdint>
#include <string>
#include <vector>

#include "centralrelay/libledger.h"
#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"
#include "tests/strata/log_capture.h"
#include "tests/strata/syslog_cut_cases.h"

namespace {

TEST(RelayEditions, LoggedInformationGoesToTheSystemLogOnly) {
  LogCapture log;
  std::string text(2000, 'x');
  testing::internal::CaptureStdout();
  logged_info("%s", text.c_str());
  logged_info("50%% done, %s", "%d stays");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_EQ(2u, LogCapture::lines().size());
  EXPECT_EQ(std::string(1022, 'x'), LogCapture::lines()[0]);
  EXPECT_EQ("50% done, %d stays", LogCapture::lines()[1]);
  EXPECT_EQ(LOG_LOCAL0 | LOG_ERR, LogCapture::priorities()[0]);
}

// The relay's system-log level cuts its text as the base library's levels
// do: on a whole character (syslog_cut_cases.h).
TEST(RelayEditions, LoggedInformationIsCutAtAWholeCharacter) {
  for (const SyslogCutCase& c : kSyslogCutCases) {
    LogCapture log;
    std::string message = c.message();
    logged_info("%s", message.c_str());
    ASSERT_EQ(1u, LogCapture::lines().size());
    EXPECT_EQ(message.substr(0, c.kept), LogCapture::lines()[0]) << c.before << " " << c.character;
  }
}

TEST(RelayEditions, VersionTexts) {
  char* version = libstrata_get_version();
  EXPECT_STREQ("0.0.7 [rev.1084]", version);
  xfree(version);
  EXPECT_STREQ("0.0.9", libledger::db_request::get_version());
}

class RelayServerContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/relay_editions_XXXXXX";
    folder_ = mkdtemp(pattern);
    for (const char* name : {"one", "two"}) {
      std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                            "-nodes -days 2 -subj /CN=" + std::string(name) + " -keyout " +
                            file(name, "key") + " -out " + file(name, "pem") + " >/dev/null 2>&1";
      ASSERT_EQ(0, system(command.c_str()));
    }
  }
  static void TearDownTestSuite() { system(("rm -rf '" + folder_ + "'").c_str()); }

  static std::string file(const char* name, const char* extension) {
    return folder_ + "/" + name + "." + extension;
  }

  static std::string folder_;
};
std::string RelayServerContext::folder_;

TEST_F(RelayServerContext, SpeaksTls12OnlyAfterEveryProgressLine) {
  LogCapture log;
  SSL_CTX* context =
      init_SSLsocket_server_context(file("one", "pem").c_str(), file("one", "key").c_str());
  ASSERT_NE(nullptr, context);
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context));
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_max_proto_version(context));
  std::vector<std::string> lines = LogCapture::lines();
  ASSERT_EQ(8u, lines.size()) << log.all();
  EXPECT_EQ((std::vector<std::string>{"SSL Library init", "SSL loading error strings",
                                      "SSL add ssl algorithms", "Creating new context",
                                      "Load certificate file", "Load private key",
                                      "Check private key"}),
            std::vector<std::string>(lines.begin(), lines.begin() + 7));
  const std::string result = "SSL context creation terminated with result ";
  EXPECT_EQ(result, lines[7].substr(0, result.size()));
  // The context's address as a number.
  EXPECT_EQ(std::to_string(reinterpret_cast<intptr_t>(context)), lines[7].substr(result.size()));
  SSL_CTX_free(context);
}

TEST_F(RelayServerContext, FailuresEndWithResultZero) {
  struct Case {
    std::string certificate;
    std::string key;
    std::string errorLine;
  } cases[] = {
      {file("missing", "pem"), file("one", "key"),
       "Cstylecode->init_SSLsocket_context certificate file at path <" + file("missing", "pem") +
           "> is not valid"},
      {file("one", "pem"), file("one", "pem"),
       "Cstylecode->init_SSLsocket_context private key at path <" + file("one", "pem") +
           "> is not valid"},
      {file("one", "pem"), file("two", "key"),
       "Cstylecode->init_SSLsocket_context private key at path <" + file("two", "key") +
           "> does not match the certificate at path <" + file("one", "pem") + ">"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(nullptr, init_SSLsocket_server_context(c.certificate.c_str(), c.key.c_str()));
    EXPECT_TRUE(log.has(c.errorLine)) << log.all();
    EXPECT_EQ("SSL context creation terminated with result 0", LogCapture::lines().back());
  }
}

}  // namespace
