// The session token: its form, its unpredictability across processes, and the
// rules of verifyToken.  No database is involved.
#include "m2mobjects/m2mclientbrowser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

namespace {

// 8 bytes in standard Base64: 11 characters and one "=".
const std::regex kTokenForm("^[A-Za-z0-9+/]{11}=$");

// Starts one separate process per call, so no generator state carries over between tokens. A
// failed start or missing output yields an empty string, which the caller's form check then
// reports.
std::string runTokenPrinter()
{
    const char* buildDir = std::getenv("M2M_BUILD_DIR");
    std::string command = std::string(buildDir != nullptr ? buildDir : ".") + "/bin/objects1_token_print";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    // A token of 12 characters plus newline and terminator takes 14 bytes, so one read gets the
    // whole line.
    char line[64] = {0};
    std::string token = std::fgets(line, sizeof line, pipe) != nullptr ? line : "";
    // Closing waits for the child; a non-zero exit status fails the test but still lets the token
    // be returned.
    EXPECT_EQ(0, pclose(pipe));
    if (!token.empty() && token.back() == '\n') {
        token.pop_back();
    }
    return token;
}

TEST(SessionToken, FreshProcessesGiveDistinctWellFormedTokens)
{
    std::set<std::string> tokens;
    const int kProcesses = 32;
    for (int i = 0; i < kProcesses; ++i) {
        std::string token = runTokenPrinter();
        EXPECT_TRUE(std::regex_match(token, kTokenForm)) << "token <" << token << ">";
        tokens.insert(token);
    }
    // The set drops duplicates, so a single repeated token, say 31 distinct out of 32, makes the
    // sizes differ.
    EXPECT_EQ(static_cast<size_t>(kProcesses), tokens.size());
}

// Stays within one process and one browser object; the set catches a repeat of any earlier token,
// not just the one before.
TEST(SessionToken, EachNewTokenDiffersFromThePrevious)
{
    M2MClientBrowser browser;
    EXPECT_EQ("", browser.getToken());
    std::set<std::string> tokens;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(0, browser.generateNewToken());
        EXPECT_TRUE(std::regex_match(browser.getToken(), kTokenForm));
        tokens.insert(browser.getToken());
    }
    EXPECT_EQ(100u, tokens.size());
}

TEST(SessionToken, VerifyTokenComparesExactly)
{
    M2MClientBrowser browser;
    EXPECT_FALSE(browser.verifyToken(""));  // no token verifies nothing, not even ""

    // The candidates below include a shorter prefix and a same-length string differing only in its
    // last character.
    browser.setToken("QUJDREVGR0g=");
    struct {
        const char* candidate;
        bool expected;
    } cases[] = {
        {"QUJDREVGR0g=", true},
        {"", false},
        {"QUJDREVGR0g= ", false},  // trailing blank
        {" QUJDREVGR0g=", false},
        {"qUJDREVGR0g=", false},  // one letter's case changed
        {"QUJDREVGR0g", false},
        {"QUJDREVGR0gA", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, browser.verifyToken(c.candidate)) << "candidate <" << c.candidate << ">";
    }

    // Clearing returns the browser to the initial state: the formerly accepted token and the empty
    // string are both refused.
    browser.clearToken();
    EXPECT_EQ("", browser.getToken());
    EXPECT_FALSE(browser.verifyToken("QUJDREVGR0g="));
    EXPECT_FALSE(browser.verifyToken(""));
}

}  // namespace
