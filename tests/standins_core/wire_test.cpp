// The core-service stand-in's reader and writers of the Ordan line protocol.
#include <gtest/gtest.h>

#include "standins/core/corewire.h"

using corestandin::composeRequest;
using corestandin::composeResponse;
using corestandin::parseRequest;
using corestandin::parseResponseStatus;
using corestandin::ParseOutcome;

namespace {

// 118 bytes that serve both as the expected output of composeRequest and as input to parseRequest.
// The cut positions in RequestCutShortNeedsMoreUntilThePeerCloses depend on this layout, so a
// changed field moves them.
const std::string kTwoParameters =
    "Request: SERVICE_LOGIN\nParameter Count: 2\n"
    "Param000 Length: 1\nParam000:\na\nParam001 Length: 2\nParam001:\nbc\nWaittime: 5\n\n";

TEST(StandinCoreWire, ComposedRequestIsThePlainFraming) {
    EXPECT_EQ(composeRequest("SERVICE_LOGIN", {"a", "bc"}, "5"), kTwoParameters);
}

TEST(StandinCoreWire, ResponseIsTheFortySixByteAnswer) {
    EXPECT_EQ(composeResponse(0), "Response Status: ORDN-000\nParameter Count: 0\n\n");
    EXPECT_EQ(composeResponse(0).size(), 46u);
    EXPECT_EQ(composeResponse(12), "Response Status: ORDN-012\nParameter Count: 0\n\n");
}

TEST(StandinCoreWire, CompleteRequestsInBothFramings) {
    std::string body = kTwoParameters;
    char header[64];
    // The announced length covers the body alone, not this header line: here 118, written as
    // 000000118.
    std::snprintf(header, sizeof header, "LengthRequestIs: %09zu\n", body.size());
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain", body},
        {"length framing", header + body},
        {"lower-case tags and extra empty lines", "\nrequest: SERVICE_LOGIN\n\nparameter count: 2\nParam000 Length: 1\n"
                                                   "Param000:\na\n\nParam001 Length: 2\nParam001:\nbc\nWAITTIME: 5\n\n\n"},
        {"wide fields of the length framing", "Request: SERVICE_LOGIN\nParameter Count: 002\nParam000 Length: 000001\n"
                                               "Param000:\na\nParam001 Length: 000002\nParam001:\nbc\nWaittime: 5\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing false means the peer may still send, so Complete has to follow from the text
        // itself. The runner's readUntilClosed relies on this to stop reading while the connection
        // is open.
        corestandin::ParseResult result = parseRequest(c.text, false);
        ASSERT_EQ(result.outcome, ParseOutcome::Complete) << result.error;
        EXPECT_EQ(result.request.function, "SERVICE_LOGIN");
        EXPECT_EQ(result.request.parameters, (std::vector<std::string>{"a", "bc"}));
    }
}

// After "Length: 0" the next parameter's length line follows directly, with neither a "Param000:"
// line nor an empty value line. The parameter still keeps its place as an empty string, so "z"
// stays second.
TEST(StandinCoreWire, ParameterOfLengthZeroHasNoValueLines) {
    corestandin::ParseResult result = parseRequest(
        "Request: X\nParameter Count: 2\nParam000 Length: 0\nParam001 Length: 1\nParam001:\nz\nWaittime: 5\n\n", true);
    ASSERT_EQ(result.outcome, ParseOutcome::Complete) << result.error;
    EXPECT_EQ(result.request.parameters, (std::vector<std::string>{"", "z"}));
}

TEST(StandinCoreWire, RequestCutShortNeedsMoreUntilThePeerCloses) {
    // The cuts leave nothing, "Request: S", a count line without its number, and, at 104 of 118
    // bytes, the value "bc" without its line feed. The second argument alone turns NeedMore into
    // Malformed.
    for (std::size_t cut : {std::size_t(0), std::size_t(10), std::size_t(40), kTwoParameters.size() - 14}) {
        SCOPED_TRACE(cut);
        std::string part = kTwoParameters.substr(0, cut);
        EXPECT_EQ(parseRequest(part, false).outcome, ParseOutcome::NeedMore);
        EXPECT_EQ(parseRequest(part, true).outcome, ParseOutcome::Malformed);
    }
    std::string body = kTwoParameters;
    // Dropping five bytes leaves 113 of the announced 118, ending in the word "Waittime".
    std::string framed = "LengthRequestIs: " + std::to_string(body.size()) + "\n" + body;
    EXPECT_EQ(parseRequest(framed.substr(0, framed.size() - 5), false).outcome, ParseOutcome::NeedMore);
    EXPECT_EQ(parseRequest(framed.substr(0, framed.size() - 5), true).outcome, ParseOutcome::Malformed);
}

TEST(StandinCoreWire, MalformedRequests) {
    const std::string tail = "Waittime: 5\n\n";
    // Every case must be refused while the peer could still send, since a reader given NeedMore
    // would go on waiting. That matters most for the texts that stop early: the length 999999999
    // has to fail on the number alone, and the 70000-byte value on its size. In "length not a
    // number" the value does have four bytes, so a number reader that stopped at the "x" would let
    // it through.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"no request tag", "Requets: X\nParameter Count: 0\n" + tail},
        {"no count tag", "Request: X\nCount: 0\n" + tail},
        {"count not a number", "Request: X\nParameter Count: 1x\n" + tail},
        {"count above the bound", "Request: X\nParameter Count: 65\n" + tail},
        {"negative count", "Request: X\nParameter Count: -1\n" + tail},
        {"length not a number", "Request: X\nParameter Count: 1\nParam000 Length: 4x\nParam000:\nabcd\n" + tail},
        {"value shorter than announced", "Request: X\nParameter Count: 1\nParam000 Length: 5\nParam000:\nabcd\n" + tail},
        {"waittime a word", "Request: X\nParameter Count: 0\nWaittime: soon\n\n"},
        {"no waittime line", "Request: X\nParameter Count: 0\nParam000 Length: 0\n\n"},
        {"a line after the waittime", "Request: X\nParameter Count: 0\n" + std::string("Waittime: 5\nmore\n\n")},
        {"length framing with a word", "LengthRequestIs: ten\nRequest: X\nParameter Count: 0\n" + tail},
        {"length framing above the bound", "LengthRequestIs: 999999999\nRequest: X\n"},
        {"longer than accepted", "Request: X\nParameter Count: 1\nParam000 Length: 70000\nParam000:\n" +
                                     std::string(70000, 'v')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseRequest(c.text, false).outcome, ParseOutcome::Malformed);
    }
}

TEST(StandinCoreWire, ErrorTextsNeverQuoteALine) {
    std::string secret = "{SHA}OlNewgtznerIkIKm4IThsp9Y1Sw=";
    // The announced length of 3 contradicts the much longer value, so parsing fails at the very
    // line that must not appear in the error text.
    corestandin::ParseResult result = parseRequest(
        "Request: SERVICE_LOGIN\nParameter Count: 1\nParam000 Length: 3\nParam000:\n" + secret + "\n" + "Waittime: 5\n\n",
        true);
    // Without a refusal there would be no error text to search, and the check below would prove
    // nothing.
    ASSERT_EQ(result.outcome, ParseOutcome::Malformed);
    EXPECT_EQ(result.error.find("SHA"), std::string::npos) << result.error;
}

TEST(StandinCoreWire, ResponseStatus) {
    int status = -1;
    EXPECT_TRUE(parseResponseStatus(composeResponse(0), &status));
    EXPECT_EQ(status, 0);
    // The tag matches in any letter case, but the ORDN prefix does not, as the "ordn-000" case
    // below shows.
    EXPECT_TRUE(parseResponseStatus("response status: ORDN-012\nParameter Count: 0\n\n", &status));
    EXPECT_EQ(status, 12);
    EXPECT_FALSE(parseResponseStatus("Response Status: ordn-000\n", &status));
    EXPECT_FALSE(parseResponseStatus("Response Status: ORDN-0x\n", &status));
    EXPECT_FALSE(parseResponseStatus("", &status));
}

}  // namespace
