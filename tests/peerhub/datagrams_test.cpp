// The search datagrams byte for byte: the worked examples in both directions,
// the requests that must be rejected and the responses that must not be composed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peerhub/m2msearchrequest.h"
#include "peerhub/m2msearchresponse.h"
#include "tests/peerhub/logcapture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The request is 11 bytes: two fixed leading bytes, the tag ID (00 07 is 7), the version (00 03 is
// 0.0.3), the payload length 00 01, the SSL byte at index 8 and the CRC at 9 and 10, high byte
// first.
const Bytes kWorkedRequest = {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x01, 0x32, 0x15};
// The response shares the first eight positions. Its length field 00 10 announces the 16 bytes
// from index 8 to 23: the address with its last octet first, the port high byte first at 12, the
// UID from 14 to 19 and four more bytes. The CRC closes it at 24 and 25, so 8 + 16 + 2 = 26 bytes.
const Bytes kWorkedResponse = {0x7B, 0x56, 0x00, 0x07, 0x00, 0x03, 0x00, 0x10, 0x0A, 0x01, 0xA8, 0xC0, 0x9F,
                               0xAB, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01, 0x00, 0x00, 0x00, 0x13, 0x2F};
const unsigned char kUid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// CRC-16/MODBUS bit by bit, independent of the table that the code uses.
unsigned short modbusCrc(const Bytes& bytes) {
    unsigned short crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc ^= b;
        // Bits leave at the low end, so 0xA001 is the polynomial 0x8005 mirrored. The low bit is
        // tested before the shift drops it.
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ 0xA001)
                            : static_cast<unsigned short>(crc >> 1);
        }
    }
    // The value is a plain number; callers choose the byte order. For the first nine bytes of the
    // worked request it is 0x3215, which the datagram carries as 32 15.
    return crc;
}

// The text must be a numeric dotted address, since the result of inet_aton is not looked at. The
// port stays 0; the tests read back only the address.
sockaddr_in sender(const char* address) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_aton(address, &from.sin_addr);
    return from;
}

// A request carries no address of its own, so the one it reports must come from this sender. A
// rejected datagram still gives an object, and the failure shows only in its fields.
std::unique_ptr<M2MSearchRequest> decodeRequest(const Bytes& bytes) {
    return std::unique_ptr<M2MSearchRequest>(new M2MSearchRequest(
        bytes.data(), static_cast<int>(bytes.size()), sender("10.77.0.2"), sizeof(sockaddr_in)));
}

// A response with every field valid, made without reading eth0: the worked
// example decoded.
std::unique_ptr<M2MSearchResponse> workedResponse() {
    return std::unique_ptr<M2MSearchResponse>(
        new M2MSearchResponse(kWorkedResponse.data(), static_cast<int>(kWorkedResponse.size())));
}

int compose(M2MSearchResponse& response, Bytes* out) {
    // The two start values are sentinels: after a refusal they must still be there, which shows
    // that the composer left its outputs alone.
    unsigned char* raw = nullptr;
    int length = -1;
    const int result = response.composeResponse(&raw, &length);
    if (result == 0) {
        // On success the caller owns the array, allocated with new[], so the bytes are copied out
        // before it is released. On failure the vector keeps what it held.
        out->assign(raw, raw + length);
        delete[] raw;
    } else {
        EXPECT_EQ(raw, nullptr);
        EXPECT_EQ(length, -1);
    }
    return result;
}

}  // namespace

TEST(SearchRequest, DecodesTheWorkedExampleAndTheSslByte) {
    struct Case {
        // The CRC covers the SSL byte, so each value needs its own pair. They are written out
        // instead of computed, which checks the decoder against fixed numbers. The value 2 also
        // counts as enabled.
        unsigned char sslByte, crcHigh, crcLow;
        bool ssl;
    } cases[] = {{0x01, 0x32, 0x15, true}, {0x02, 0x33, 0x55, true}, {0x00, 0xF2, 0xD4, false}};
    for (const Case& c : cases) {
        Bytes bytes = kWorkedRequest;
        bytes[8] = c.sslByte;
        bytes[9] = c.crcHigh;
        bytes[10] = c.crcLow;
        auto request = decodeRequest(bytes);
        SCOPED_TRACE(c.sslByte);
        EXPECT_EQ(request->getProductorTagId(), 7);
        EXPECT_STREQ(request->getSoftwareVersion(), "0.0.3");
        EXPECT_STREQ(request->getIPAddress(), "10.77.0.2");
        EXPECT_EQ(request->isSSLEnabled(), c.ssl);

        std::unique_ptr<M2MSearchRequest> copy(request->copy());
        // The original is destroyed before the copy is read, so a copy that shared its strings
        // would be caught here.
        request.reset();
        EXPECT_EQ(copy->getProductorTagId(), 7);
        EXPECT_STREQ(copy->getSoftwareVersion(), "0.0.3");
        EXPECT_STREQ(copy->getIPAddress(), "10.77.0.2");
        EXPECT_EQ(copy->isSSLEnabled(), c.ssl);
    }
}

TEST(SearchRequest, RejectsBadLengthCrcAndPayloadLength) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* line;
    } cases[] = {
        {"12 bytes", {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x01, 0x32, 0x15, 0x00},
         "m2msearchrequest->M2MSearchRequest error datagram length 12 different from needed one 11"},
        {"10 bytes", {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x01, 0x32},
         "m2msearchrequest->M2MSearchRequest error datagram length 10 different from needed one 11"},
        {"CRC low byte changed", {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x01, 0x32, 0x16},
         "m2msearchrequest->M2MSearchRequest error calculated crc 32 15 different from incoming one 32 16"},
        // The CRC stored low byte first, as MODBUS RTU frames carry it, is wrong here.
        {"CRC byte order swapped", {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x01, 0x01, 0x15, 0x32},
         "m2msearchrequest->M2MSearchRequest error calculated crc 32 15 different from incoming one 15 32"},
        {"payload length 00 02", {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x00, 0x02, 0x01, 0x00, 0x00},
         "m2msearchrequest->M2MSearchRequest error datagram payload length 00 02 different from needed one 00 01"},
        {"payload length 01 01", {0x7A, 0x55, 0x00, 0x07, 0x00, 0x03, 0x01, 0x01, 0x01, 0x00, 0x00},
         "m2msearchrequest->M2MSearchRequest error datagram payload length 01 01 different from needed one 00 01"},
    };
    // The loop variable is not const because some cases get their CRC filled in below.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two zero bytes in the CRC position mark a case whose CRC is still to be computed. The
        // size is tested first, because the 10-byte case has no index 10.
        if (c.bytes.size() == 11 && c.bytes[9] == 0 && c.bytes[10] == 0) {
            // Give the payload-length cases a valid CRC so that they reach that check.
            const unsigned short crc = modbusCrc(Bytes(c.bytes.begin(), c.bytes.begin() + 9));
            c.bytes[9] = static_cast<unsigned char>(crc >> 8);
            c.bytes[10] = static_cast<unsigned char>(crc & 0xFF);
        }
        // The capture has to exist before the decoding, since the constructor of the request is
        // what writes the line.
        LogCapture log;
        auto request = decodeRequest(c.bytes);
        // These are the values of a request that was not decoded: tag -1, null texts and SSL off.
        // Callers have no other sign of the failure.
        EXPECT_EQ(request->getProductorTagId(), -1);
        EXPECT_EQ(request->getSoftwareVersion(), nullptr);
        EXPECT_EQ(request->getIPAddress(), nullptr);
        EXPECT_FALSE(request->isSSLEnabled());
        EXPECT_TRUE(log.contains(c.line)) << "missing line: " << c.line;
    }
}

TEST(SearchResponse, ComposesTheWorkedExample) {
    auto response = workedResponse();
    // The text from the space on is dropped when the version is set; only the three numbers go
    // into the datagram.
    response->setSoftwareVersion("0.0.3 [rev.16103]");
    EXPECT_STREQ(response->getSoftwareVersion(), "0.0.3");
    Bytes out;
    ASSERT_EQ(compose(*response, &out), 0);
    // Comparing the whole vector also covers the bytes that no getter is tested for, such as the
    // four before the CRC, and the CRC itself.
    EXPECT_EQ(out, kWorkedResponse);
}

TEST(SearchResponse, DecodesTheWorkedExample) {
    auto response = workedResponse();
    EXPECT_EQ(response->getProductorTagId(), 7);
    EXPECT_STREQ(response->getSoftwareVersion(), "0.0.3");
    // The datagram holds 0A 01 A8 C0, that is 10, 1, 168, 192, read from the last byte to the
    // first.
    EXPECT_STREQ(response->getIPAddress(), "192.168.1.10");
    // 9F AB is 0x9F * 256 + 0xAB = 40704 + 171 = 40875.
    EXPECT_EQ(response->getPort(), 40875);
    // Length and pointer are asserted, not just expected, because the comparison below reads six
    // bytes through the pointer.
    ASSERT_EQ(response->getServerUIDLength(), 6);
    ASSERT_NE(response->getServerUID(), nullptr);
    EXPECT_EQ(std::memcmp(response->getServerUID(), kUid, 6), 0);
}

TEST(SearchResponse, DecodingRejectsBadDatagrams) {
    Bytes shortOne(kWorkedResponse.begin(), kWorkedResponse.end() - 1);
    Bytes badCrc = kWorkedResponse;
    // Flipping all bits of the last byte turns 2F into D0, so the CRC is certain to differ while
    // the length stays 26.
    badCrc[25] ^= 0xFF;
    for (const Bytes* bytes : {&shortOne, &badCrc}) {
        M2MSearchResponse response(bytes->data(), static_cast<int>(bytes->size()));
        EXPECT_EQ(response.getProductorTagId(), -1);
        EXPECT_EQ(response.getPort(), -1);
        EXPECT_EQ(response.getIPAddress(), nullptr);
        EXPECT_EQ(response.getServerUID(), nullptr);
    }
}

TEST(SearchResponse, VersionTextsAcceptedAndRefused) {
    // The first number takes the high half of byte 4, the second the low half and the third byte
    // 5, so 1.2.5 becomes 12 05. That sets the limits 15, 15 and 255. An empty middle part counts
    // as 0, a fourth part is ignored, and 0.0.0 is refused although it would fit.
    struct Case {
        const char* version;
        int result;
        unsigned char a, b;
    } cases[] = {
        {"0.0.3", 0, 0x00, 0x03},   {"1.2.5", 0, 0x12, 0x05},  {"15.15.255", 0, 0xFF, 0xFF},
        {"1..3", 0, 0x10, 0x03},    {"1.2.3.4", 0, 0x12, 0x03}, {"16.0.0", 12, 0, 0},
        {"0.16.0", 12, 0, 0},       {"0.0.256", 12, 0, 0},      {"1.2", 12, 0, 0},
        {"0.0.0", 12, 0, 0},        {"1.x.3", 12, 0, 0},        {"-1.0.3", 12, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        auto response = workedResponse();
        // Setting a version reports nothing; a bad text is refused only when the response is
        // composed.
        response->setSoftwareVersion(c.version);
        Bytes out;
        // A wrong result must end the test here, since an empty vector would be indexed below.
        ASSERT_EQ(compose(*response, &out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out[4], c.a);
            EXPECT_EQ(out[5], c.b);
        }
    }
}

TEST(SearchResponse, ComposerRefusesInvalidFields) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing. Each one spoils a
        // single field of a valid response, so the refusal can only come from that field.
        void (*change)(M2MSearchResponse&);
        // Every text listed must appear, but further lines may too. An empty list checks the
        // result alone.
        std::vector<const char*> lines;
    } cases[] = {
        {"tag 0", [](M2MSearchResponse& r) { r.setProductorTagId(0); },
         {"m2msearchresponse->composeResponse productor tag id <0> is not a valid parameter"}},
        {"negative tag", [](M2MSearchResponse& r) { r.setProductorTagId(-1); },
         {"m2msearchresponse->checkProductorTagId productor tag id <-1> is not a valid parameter"}},
        {"tag 65536", [](M2MSearchResponse& r) { r.setProductorTagId(65536); }, {}},
        {"version 1.2", [](M2MSearchResponse& r) { r.setSoftwareVersion("1.2"); },
         {"m2msearchresponse->parseSoftwareVersion software minor version is not a valid parameter",
          "m2msearchresponse->composeResponse software version <1.2> is not a valid parameter"}},
        {"version 16.0.0", [](M2MSearchResponse& r) { r.setSoftwareVersion("16.0.0"); },
         {"m2msearchresponse->parseSoftwareVersion major_version 16 must be in the range [ 0..15 ]"}},
        {"version 0.0.256", [](M2MSearchResponse& r) { r.setSoftwareVersion("0.0.256"); },
         {"m2msearchresponse->parseSoftwareVersion minor_version 256 must be in the range [ 0..255 ]"}},
        {"address 0.0.0.0", [](M2MSearchResponse& r) { r.setIPAddress("0.0.0.0"); },
         {"m2msearchresponse->composeResponse IP address <0.0.0.0> is not a valid parameter"}},
        {"address not dotted", [](M2MSearchResponse& r) { r.setIPAddress("No IP: ioctl function fail for interface eth0"); },
         {"m2msearchresponse->parseIPAddress error: ip address 'No IP: ioctl function fail for interface eth0' is not in valid numbers-and-dots notation"}},
        {"port 1024", [](M2MSearchResponse& r) { r.setPort(1024); },
         {"m2msearchresponse->checkPort error: ip port '1024' is not a valid port (please don't use  system-space ports)",
          "m2msearchresponse->composeResponse port <1024> is not a valid parameter"}},
        {"port -1", [](M2MSearchResponse& r) { r.setPort(-1); },
         {"m2msearchresponse->composeResponse port <-1> is not a valid parameter"}},
        // The hardware address of eth0 could not be read: no UID bytes while the length says 6.
        {"no UID", [](M2MSearchResponse& r) { r.setServerUID(nullptr, 6); },
         {"m2msearchresponse->composeResponse server UID is not a valid parameter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = workedResponse();
        c.change(*response);
        // The capture begins after the change, so the expected lines must come from composing, not
        // from the setter.
        LogCapture log;
        Bytes out;
        EXPECT_EQ(compose(*response, &out), 12);
        for (const char* line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << "missing line: " << line;
        }
    }
}

TEST(SearchResponse, ComposerAcceptsEdgeValues) {
    auto response = workedResponse();
    // This is the lowest port accepted, as 1024 is refused. 1025 is 0x0401, hence 04 01 at bytes
    // 12 and 13.
    response->setPort(1025);
    // Only the low 16 bits of the tag are sent: 65543 is 0x10007 and leaves 00 07. By the same cut
    // 65536 would leave 0, the tag that the composer refuses.
    response->setProductorTagId(65536 + 7);
    Bytes out;
    ASSERT_EQ(compose(*response, &out), 0);
    ASSERT_EQ(out.size(), 26u);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0x07);
    EXPECT_EQ(out[12], 0x04);
    EXPECT_EQ(out[13], 0x01);
    // The composed bytes decode back to the same fields.
    M2MSearchResponse back(out.data(), static_cast<int>(out.size()));
    // Port and tag differ from the worked example, so this decoding succeeds only if the composer
    // computed a new CRC.
    EXPECT_EQ(back.getPort(), 1025);
    EXPECT_STREQ(back.getIPAddress(), "192.168.1.10");
}
