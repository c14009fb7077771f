// The M2M utilities that need no service: typing, CRC-16 and tokenizer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "m2mcommon/M2Mutil.h"

namespace {

// Type 0 is a request, 1 a response and 2 neither. Both the exact length and the first two bytes
// must match: 11 with "zU" or 26 with "{V", case-sensitive. The response is zero after those bytes
// and still gets 1, so typing does not depend on a valid CRC.
TEST(M2MUtil, SearchDatagramTyping) {
    std::vector<unsigned char> request = {'z', 'U', 0, 7, 0, 3, 0, 1, 1, 0x32, 0x15};
    std::vector<unsigned char> response(26, 0);
    response[0] = '{';
    response[1] = 'V';
    std::vector<unsigned char> longRequest = request;
    longRequest.push_back(0);
    std::vector<unsigned char> lowerCase = request;
    lowerCase[1] = 'u';
    struct {
        const std::vector<unsigned char>* bytes;
        int length;
        int type;
    } cases[] = {
        {&request, 11, 0},  {&response, 26, 1}, {&longRequest, 12, 2},
        {&lowerCase, 11, 2}, {&response, 25, 2}, {&request, 1, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, m2m_getsearchdatagramtype(c.bytes->data(), c.length));
    }
    EXPECT_STREQ("239.192.39.238", m2m_get_defaultdiscoveryip());
    EXPECT_EQ(45222, m2m_get_defaultdiscoveryport());
}

TEST(M2MUtil, Crc16Modbus) {
    const unsigned char check[] = "123456789";
    // 0x4B37 is the well-known check value of CRC-16/MODBUS for these nine digits; the length
    // leaves out the terminating zero. With no bytes the initial value 0xFFFF comes back.
    EXPECT_EQ(0x4B37, crc_16(check, 9));
    EXPECT_EQ(0xFFFF, crc_16(check, 0));

    // The two worked search datagrams: the CRC over every byte before it,
    // stored high byte first.
    const unsigned char request[] = {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x01, 0x32, 0x15};
    const unsigned char plainRequest[] = {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x00, 0xF2, 0xD4};
    const unsigned char response[] = {0x7B, 0x56, 0x00, 0x07, 0x00, 0x03, 0x00, 0x10, 0x0A, 0x01, 0xA8, 0xC0, 0x9F,
                                      0xAB, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01, 0x00, 0x00, 0x00, 0x13, 0x2F};
    struct {
        const unsigned char* bytes;
        unsigned int length;
    } datagrams[] = {{request, 11}, {plainRequest, 11}, {response, 26}};
    for (const auto& d : datagrams) {
        // The last two bytes hold the CRC and are left out of the sum. For the first request,
        // bytes 0 to 8 give 0x3215, found as 0x32 at index 9 and 0x15 at index 10.
        unsigned short crc = crc_16(d.bytes, d.length - 2);
        EXPECT_EQ(d.bytes[d.length - 2], crc >> 8);
        EXPECT_EQ(d.bytes[d.length - 1], crc & 0xFF);
    }
}

TEST(M2MUtil, TokenizeAppendsNonEmptyRuns) {
    std::vector<std::string> tokens;
    tokenize("|a||b|", tokens, "|");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), tokens);
    // Tokens are added to those already in the vector, and each character of the last argument
    // separates on its own.
    tokenize("c=d", tokens, "=|");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), tokens);
    tokenize("", tokens, "|");
    tokenize("|||", tokens, "|");
    EXPECT_EQ(4u, tokens.size());
    // With no separators the whole text is one token.
    tokenize("whole", tokens, "");
    EXPECT_EQ("whole", tokens.back());
}

}  // namespace
