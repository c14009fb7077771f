// The messages of the peer protocol: the header, the value kinds of every
// request's tags with the one error line of each absent or mistyped tag, the
// exact member order of each encoding, round trips, ownership of lists and
// maps, and the printable form of logged texts.
#include <gtest/gtest.h>
#include <jansson.h>

#include <climits>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "peerlink/m2mattachrequestdatagram.h"
#include "peerlink/m2mattachresponsedatagram.h"
#include "peerlink/m2mchangestatusrequestdatagram.h"
#include "peerlink/m2mdetachrequestdatagram.h"
#include "peerlink/m2mdetachresponsedatagram.h"
#include "peerlink/m2mdiscoveryrequestdatagram.h"
#include "peerlink/m2mdiscoveryresponsedatagram.h"
#include "peerlink/m2mdoactionrequestdatagram.h"
#include "peerlink/m2mexpirerequestdatagram.h"
#include "peerlink/m2mgetstatusrequestdatagram.h"
#include "peerlink/m2mgetstatusresponsedatagram.h"
#include "peerlink/m2mregisterrequestdatagram.h"
#include "peerlink/m2mregisterresponsedatagram.h"
#include "peerlink/m2munregisterrequestdatagram.h"
#include "tests/peerhub/logcapture.h"
#include "tests/peerlink/messagetext.h"

namespace {

// Equality of two lists compares length, order and repeats, so an expectation such as {3, 5, 3}
// also checks that a duplicate is kept and nothing is sorted.
typedef std::list<long> IDs;
typedef std::list<std::string> Names;

// A request of the function with the body members behind its header.
std::string request(const std::string& function, const std::string& body) {
    // The body is pasted in unparsed, so the caller can plant a mistyped or missing member behind
    // a complete header. An empty body adds no comma: request("attach", "") ends in "msg_id":"M"},
    // which is still valid JSON. Because the six header tags are present and well typed, a log
    // line seen in a test comes from the body.
    return "{\"type\":\"request\",\"function\":\"" + function +
           "\",\"source\":\"S\",\"target\":\"T\",\"token\":\"K\",\"msg_id\":\"M\"" +
           (body.empty() ? "" : "," + body) + "}";
}

// The closing brace is left off so that a test can append the members it expects and then "}". The
// token is empty here, unlike the "K" of request(), so a message decoded from request() has to
// have its token cleared before it can be compared with this text.
const char* const HEADER =
    "{\"type\":\"request\",\"function\":\"f\",\"source\":\"S\",\"target\":\"T\",\"token\":\"\","
    "\"msg_id\":\"M\"";

// How many captured lines contain the text.
int linesWith(const std::string& text) {
    // Counts lines, not occurrences, and matches any part of a line. A caller that needs to rule
    // out other lines has to check the size of LogCapture::lines() as well.
    int count = 0;
    for (const std::string& line : LogCapture::lines()) {
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// ---- Header ------------------------------------------------------------------

TEST(Header, ResponseEncodesCompactInMemberOrder) {
    // The constructor takes source, target, type, function, token, result and message ID, while
    // the encoding starts with type and function and puts the result last. Empty texts are written
    // as empty members, not left out.
    M2MResponseDatagram response("S", "", "response", "", "", 3, "");
    EXPECT_EQ(
        "{\"type\":\"response\",\"function\":\"\",\"source\":\"S\",\"target\":\"\","
        "\"token\":\"\",\"msg_id\":\"\",\"result\":3}",
        textOf(response));
    // The register response adds no member after the result, and a negative result is written with
    // its sign.
    M2MRegisterResponseDatagram registered("S", "T", "response", "register", "K", -16, "M");
    EXPECT_EQ(
        "{\"type\":\"response\",\"function\":\"register\",\"source\":\"S\",\"target\":\"T\","
        "\"token\":\"K\",\"msg_id\":\"M\",\"result\":-16}",
        textOf(registered));
    // A text that is not valid UTF-8 stops the header at its tag.
    M2MDatagram broken("S", "T", "request", "\xff", "K", "M");
    // The byte 0xFF cannot occur in UTF-8, so jansson makes no string of it. The type was added
    // before the failure and stays; source, target, token and message ID come after it and are
    // missing, yet the text is still a closed JSON object.
    LogCapture log;
    EXPECT_EQ("{\"type\":\"request\"}", textOf(broken));
    EXPECT_EQ(1, linesWith("m2mdatagram->encodeJSON error adding tag <function>"));
}

TEST(Header, DecodingKeepsDefaultsWithOneLinePerFault) {
    // The two counts tell apart the two ways to fail. A text that does not load gives one load
    // line and no tag lines, since there is nothing to look tags up in; a text that loads gives
    // one tag line for each absent or mistyped tag.
    struct Case {
        const char* name;
        std::string text;
        const char* function;
        const char* messageID;
        int loadLines;
        int tagLines;
    };
    // jansson by default accepts only an object or an array at the top and nothing after it, so
    // the bare string and the trailing " x" fail to load. The array does load but has no members,
    // hence 6 tag lines, one for each header tag. For a repeated name jansson keeps the later
    // value, so "detach" wins over "attach" without a log line.
    const Case cases[] = {
        {"complete", request("attach", ""), "attach", "M", 0, 0},
        {"empty text", "", "", "", 1, 0},
        {"bare string", "\"attach\"", "", "", 1, 0},
        {"array", "[{\"function\":\"attach\"}]", "", "", 0, 6},
        {"number as msg_id", "{\"type\":\"request\",\"function\":\"attach\",\"source\":\"\","
                             "\"target\":\"\",\"token\":\"\",\"msg_id\":5}",
         "attach", "", 0, 1},
        {"trailing characters", request("attach", "") + " x", "", "", 1, 0},
        {"function twice", "{\"function\":\"attach\",\"function\":\"detach\",\"type\":\"request\","
                           "\"source\":\"\",\"target\":\"\",\"token\":\"\",\"msg_id\":\"\"}",
         "detach", "", 0, 0},
    };
    for (const Case& c : cases) {
        // A new capture for each case starts the counts at zero, so the lines of one case do not
        // add to the next.
        LogCapture log;
        M2MRequestDatagram header(c.text);
        EXPECT_EQ(c.function, header.getFunction()) << c.name;
        EXPECT_EQ(c.messageID, header.getMessageID()) << c.name;
        EXPECT_EQ(c.loadLines,
                  linesWith("m2datagram->M2MDatagram( string ) error loading the JSON <"))
            << c.name;
        EXPECT_EQ(c.tagLines, linesWith("m2datagram->M2MDatagram( string ) error parsing tag <"))
            << c.name;
    }
    // After a successful load the error text of a tag line is empty.
    LogCapture log;
    // An empty array loads and then lacks all six tags. The message ID is looked up last, so its
    // line is the last one captured, and comparing the whole line shows that nothing follows
    // "error: ".
    M2MRequestDatagram header("[]");
    EXPECT_TRUE(log.contains("error parsing tag <msg_id> with error: ")) ;
    EXPECT_EQ("m2datagram->M2MDatagram( string ) error parsing tag <msg_id> with error: ",
              LogCapture::lines().back());

    // The cast picks the constructor that copies from a pointer. A null source is accepted and
    // leaves the defaults: result 0 and an empty type.
    M2MResponseDatagram fromNull(static_cast<M2MResponseDatagram*>(nullptr));
    EXPECT_EQ(0, fromNull.getResultCode());
    EXPECT_EQ("", fromNull.getType());
}

// ---- Attach and detach ---------------------------------------------------------

const char* const ATTACH_BODY =
    "\"clienttag\":\"neighbour\",\"username\":\"m2muser\",\"password\":\"m2mpass\","
    "\"manufacturertag\":\"7\",\"softwareversion\":\"0.0.3\",\"protocolversion\":1,"
    "\"ipaddress\":\"10.77.0.2\",\"ipport\":45300,\"options\":{\"b\":\"2\",\"a\":\"1\"}";

TEST(Attach, ValueKindsOfItsTags) {
    // The numeric members hold what the getters must return even when the tag is faulty, which
    // pins down the default of each: 0 for version and port, 1 for the mode.
    struct Case {
        const char* name;
        std::string body;
        int protocolVersion;
        int port;
        int mode;
        const char* taggedLine;  // the one tag line expected, or "" for none
    };
    const std::string base = ATTACH_BODY;
    // Swaps the first occurrence of one piece of the base body and appends a valid mode, so that
    // the swapped piece is the only possible fault. The piece must occur in the base: if find()
    // gave npos, replace() would throw std::out_of_range.
    auto with = [&base](const std::string& from, const std::string& to) {
        std::string body = base;
        body.replace(body.find(from), from.size(), to);
        return body + ",\"communication_mode\":1";
    };
    // Integers and texts are narrowed differently. The integer 4294967301 is 2^32 + 5 and keeps
    // its low 32 bits, 5, while the text "99999999999" stops at INT_MAX. A text is read up to its
    // first character that is no digit, after leading blanks, so " 42abc" gives 42 and "abc" gives
    // 0, both without a log line. A real or a boolean is not accepted: the default stays and the
    // tag is logged.
    const Case cases[] = {
        {"well formed", base + ",\"communication_mode\":1", 1, 45300, 1, ""},
        {"no mode", base, 1, 45300, 1, "communication_mode"},
        {"mode 2", base + ",\"communication_mode\":2", 1, 45300, 2, ""},
        {"port as digits", with("45300", "\"45300\""), 1, 45300, 1, ""},
        {"port as a real", with("45300", "45300.0"), 1, 0, 1, "ipport"},
        {"port above 32 bits", with("45300", "4294967301"), 1, 5, 1, ""},
        {"port of eleven nines", with("45300", "\"99999999999\""), 1, INT_MAX, 1, ""},
        {"version with blanks and letters", with("\"protocolversion\":1", "\"protocolversion\":\" 42abc\""),
         42, 45300, 1, ""},
        {"version of letters", with("\"protocolversion\":1", "\"protocolversion\":\"abc\""), 0,
         45300, 1, ""},
        {"version true", with("\"protocolversion\":1", "\"protocolversion\":true"), 0, 45300, 1,
         "protocolversion"},
        {"options as an array", with("{\"b\":\"2\",\"a\":\"1\"}", "[\"a\"]"), 1, 45300, 1,
         "options"},
        {"user name as a number", with("\"m2muser\"", "5"), 1, 45300, 1, "username"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        M2MAttachRequestDatagram attach(request("attach", c.body));
        EXPECT_EQ(c.protocolVersion, attach.getProtocolVersion()) << c.name;
        EXPECT_EQ(c.port, attach.getPort()) << c.name;
        EXPECT_EQ(c.mode, attach.getCommunicationMode()) << c.name;
        std::string expected = std::string("error parsing tag <") + c.taggedLine + ">";
        // The total is checked before the wording, so a fault in one tag must not make any other
        // tag log, and the accepted odd values must log nothing.
        EXPECT_EQ(std::string(c.taggedLine).empty() ? 0u : 1u, LogCapture::lines().size())
            << c.name;
        if (*c.taggedLine != '\0') {
            EXPECT_EQ(1, linesWith("m2mattachrequestdatagram->M2MAttachRequestDatagram( string ) " +
                                   expected + " with error: "))
                << c.name;
        }
    }
    // A member of "options" that is not a text is skipped.
    M2MAttachRequestDatagram mixed(request("attach", "\"options\":{\"n\":5,\"s\":\"t\",\"o\":{}}"));
    // Only "s" has a text value; the number and the nested object are dropped without harm to
    // their neighbour. The extra parentheses keep the preprocessor from splitting the braced
    // initializer at its comma into two macro arguments.
    EXPECT_EQ((M2MAttachRequestDatagram::OptionMap{{"s", "t"}}), *mixed.getOptions());
}

TEST(Attach, EncodesInMemberOrderAndReadsItsOwnText) {
    // The token is the one header field not set, and it encodes as the empty text that HEADER
    // expects. The unset fields of the body follow with their defaults, and the option map is an
    // empty object, not a missing member.
    M2MAttachRequestDatagram empty;
    empty.setFunction("f");
    empty.setSourceUID("S");
    empty.setDestinationUID("T");
    empty.setType("request");
    empty.setMessageID("M");
    EXPECT_EQ(std::string(HEADER) +
                  ",\"clienttag\":\"\",\"username\":\"\",\"password\":\"\",\"manufacturertag\":\"\","
                  "\"softwareversion\":\"\",\"protocolversion\":0,\"ipaddress\":\"\",\"ipport\":0,"
                  "\"options\":{}}",
              textOf(empty));

    // The source text lists option "b" before "a"; the encoding below has them in key order, so
    // the order of arrival is not kept.
    M2MAttachRequestDatagram decoded(request("attach", ATTACH_BODY));
    EXPECT_EQ("m2muser", decoded.getUsername());
    EXPECT_EQ("m2mpass", decoded.getPassword());
    EXPECT_EQ("7", decoded.getProductorTagID());
    EXPECT_EQ("1", decoded.getOptionForTag("a"));
    EXPECT_EQ("", decoded.getOptionForTag("c"));
    // Setting an option that exists changes nothing: "a" stays "1". Setting one that does not
    // exist adds it, so "c" becomes "3".
    decoded.setOptionForTag("a", "changed");
    decoded.setOptionForTag("c", "3");
    EXPECT_EQ("1", decoded.getOptionForTag("a"));
    std::string text = textOf(decoded);
    // The two closing braces show that the options are the last member, with no mode behind them.
    EXPECT_NE(std::string::npos, text.find("\"options\":{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"}}"));
    EXPECT_EQ(std::string::npos, text.find("communication_mode"));

    LogCapture log;
    // The encoding leaves the communication mode out, so a message that reads its own text always
    // logs that one missing tag. The other fields must come back without a line.
    M2MAttachRequestDatagram again(text);
    EXPECT_EQ(1u, LogCapture::lines().size());
    EXPECT_EQ(1, linesWith("error parsing tag <communication_mode>"));
    EXPECT_EQ(decoded.getPassword(), again.getPassword());
    EXPECT_EQ(*decoded.getOptions(), *again.getOptions());

    // Null drops the map. From then on a lookup gives the empty text, and setting an option has no
    // effect, because it does not create a new map.
    again.setOptions(nullptr);
    EXPECT_EQ("", again.getOptionForTag("a"));
    again.setOptionForTag("a", "1");
    EXPECT_EQ(nullptr, again.getOptions());
}

// The flag is accepted as an integer or as a text holding a number, and anything but zero sets it.
// Other JSON kinds leave it false and are logged.
TEST(Detach, FlagValueKinds) {
    struct Case {
        const char* value;  // NULL: no member
        bool flag;
        bool logged;
    };
    // 4294967296 is 2^32, whose low 32 bits are all zero; it must still count as set, so the
    // comparison with zero has to come before any narrowing to int. "abc" and the empty text read
    // as 0 and clear the flag without a log line, whereas true, null, 1.0 and a missing member are
    // logged.
    const Case cases[] = {
        {"1", true, false},        {"4294967296", true, false}, {"\"1\"", true, false},
        {"\"-1\"", true, false},   {"0", false, false},         {"\"0\"", false, false},
        {"\"abc\"", false, false}, {"\"\"", false, false},      {"true", false, true},
        {"null", false, true},     {"1.0", false, true},        {nullptr, false, true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::string body = c.value == nullptr ? "" : std::string("\"clearneighbour\":") + c.value;
        M2MDetachRequestDatagram detach(request("detach", body));
        EXPECT_EQ(c.flag, detach.getClearAll()) << body;
        EXPECT_EQ(c.logged ? 1 : 0,
                  linesWith("m2mdetachrequestdatagram->M2MDetachRequestDatagram( string ) error "
                            "parsing tag <clearneighbour> with error: "))
            << body;
    }
    // The flag is written as the integer 1, not as a JSON true, which the decoder would refuse.
    // Reading the text back without a log line proves that the two sides agree.
    M2MDetachRequestDatagram clearing;
    clearing.setClearAll(true);
    std::string text = textOf(clearing);
    EXPECT_NE(std::string::npos, text.find(",\"clearneighbour\":1}"));
    LogCapture log;
    EXPECT_TRUE(M2MDetachRequestDatagram(text).getClearAll());
    EXPECT_TRUE(LogCapture::lines().empty());
    M2MDetachResponseDatagram response("S", "T", "response", "detach", "", 11, "M");
    EXPECT_EQ("{\"type\":\"response\",\"function\":\"detach\",\"source\":\"S\",\"target\":\"T\","
              "\"token\":\"\",\"msg_id\":\"M\",\"result\":11}",
              textOf(response));
}

// ---- Discovery and expire: their single tags -------------------------------

TEST(Discovery, ContextIDIsReadFromTextOnly) {
    // The value -1 stands for no context given. It is the result for a missing tag, for an integer
    // and for the empty text, but only the first two are logged.
    struct Case {
        const char* value;
        long context;
        bool logged;
    };
    // The number 12 is refused while the text "12" is read, so the accepted kind is the opposite
    // of what the tag's meaning suggests. The rows with 99999999999 and LONG_MAX need a long of 64
    // bits.
    const Case cases[] = {
        {"\"12\"", 12, false},   {"\"\"", -1, false},   {"\" 7x\"", 7, false},
        {"\"abc\"", 0, false},   {"\"-3\"", -3, false}, {"12", -1, true},
        {nullptr, -1, true},
        // The context is a long; a number beyond a long's range names no
        // object and reads as 0, as letters do, not as the nearest limit.
        {"\"99999999999\"", 99999999999L, false},
        {"\"9223372036854775807\"", LONG_MAX, false},
        {"\"99999999999999999999\"", 0, false},
        {"\"-99999999999999999999\"", 0, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::string body = c.value == nullptr ? "" : std::string("\"context_id\":") + c.value;
        M2MDiscoveryRequestDatagram discovery(request("discovery", body));
        EXPECT_EQ(c.context, discovery.getContextId()) << body;
        EXPECT_EQ(c.logged ? 1 : 0,
                  linesWith("m2mdiscoveryrequestdatagram->M2MDiscoveryRequestDatagram( string ) "
                            "error parsing tag <context_id> with error: "))
            << body;
    }
    LogCapture log;
    // The closing brace is missing, so nothing is read from the text, not even the context that
    // comes before the fault. The log line quotes the received text between angle brackets.
    M2MDiscoveryRequestDatagram notJSON("{\"context_id\":\"1\"");
    EXPECT_EQ(-1, notJSON.getContextId());
    EXPECT_EQ(1, linesWith("m2mdiscoveryrequestdatagram->M2MDiscoveryRequestDatagram( string ) "
                           "error loading the JSON <{\"context_id\":\"1\"> with error: "));
}

// A null list and an empty list encode alike, as an empty array. This differs from the get-status
// response, where a null list leaves the member out.
TEST(Discovery, ResponseWithoutObjectsListsAnEmptyArray) {
    M2MDiscoveryResponseDatagram none("S", "T", "response", "discovery", "", 11, 10, nullptr, "M");
    M2MDiscoveryResponseDatagram::ObjectList emptyList;
    M2MDiscoveryResponseDatagram empty("S", "T", "response", "discovery", "K", 0, -1, &emptyList,
                                       "M");
    EXPECT_EQ("{\"type\":\"response\",\"function\":\"discovery\",\"source\":\"S\",\"target\":\"T\","
              "\"token\":\"\",\"msg_id\":\"M\",\"result\":11,\"context_id\":10,\"objects\":[]}",
              textOf(none));
    EXPECT_NE(std::string::npos, textOf(empty).find(",\"result\":0,\"context_id\":-1,\"objects\":[]}"));
}

TEST(Expire, ReasonAndFlag) {
    struct Case {
        const char* body;
        int reason;
        bool flag;
        int reasonLines;
        int flagLines;
    };
    // The reason is read from an integer or a text, and its default is -1. An empty text keeps
    // that default without a log line, while the real 4.0 keeps it with one. For the flag, the
    // text "7" counts as set because it is not zero.
    const Case cases[] = {
        {"\"reason\":\"\",\"answer_required\":0", -1, false, 0, 0},
        {"\"reason\":\"4\",\"answer_required\":1", 4, true, 0, 0},
        {"\"reason\":4,\"answer_required\":\"7\"", 4, true, 0, 0},
        {"\"reason\":4.0,\"answer_required\":true", -1, false, 1, 1},
        {"", -1, false, 1, 1},
    };
    for (const Case& c : cases) {
        LogCapture log;
        M2MExpireRequestDatagram expire(request("expire", c.body));
        EXPECT_EQ(c.reason, expire.getReason()) << c.body;
        EXPECT_EQ(c.flag, expire.getResponseRequired()) << c.body;
        EXPECT_EQ(c.reasonLines, linesWith("m2mexpirerequestdatagram->M2MExpireRequestDatagram( "
                                           "string ) error parsing tag <reason> with error: "))
            << c.body;
        EXPECT_EQ(c.flagLines, linesWith("m2mexpirerequestdatagram->M2MExpireRequestDatagram( "
                                         "string ) error loading the JSON tag <answer_required>"))
            << c.body;
    }
    M2MExpireRequestDatagram expire("S", "T", "request", "f", "", 3, "M");
    EXPECT_EQ(std::string(HEADER) + ",\"reason\":3,\"answer_required\":0}", textOf(expire));
    expire.setResponseRequired(true);
    EXPECT_EQ(std::string(HEADER) + ",\"reason\":3,\"answer_required\":1}", textOf(expire));
    // The copy takes over the reason but not the flag: it encodes answer_required as 0 although
    // its source has just encoded 1. A caller that copies a message has to set the flag again.
    M2MExpireRequestDatagram copy(&expire);
    EXPECT_EQ(std::string(HEADER) + ",\"reason\":3,\"answer_required\":0}", textOf(copy));
}

// ---- ID lists ------------------------------------------------------------------

// IDs are the protocol's 32-bit integers, but one outside the int range
// names no object: the register request refuses it as it refuses a text, the
// lenient readers take 0 for it as they do for a text.
TEST(IDLists, RegisterUnregisterAndChangeStatus) {
    // One value is given to a strict reader and two lenient ones. A null pointer in either list
    // field means that the message must hold no list at all, which is not the same as holding an
    // empty one.
    struct Case {
        const char* value;  // NULL: no member
        const IDs* registered;
        int registerLines;
        const IDs* unregistered;
    };
    // Braces give std::list its elements, so list42 holds the single ID 42 and not 42 elements.
    // The table keeps only the addresses of these lists, so they have to be declared before it and
    // live as long.
    const IDs list353{3, 5, 3}, list37{3, 7}, list42{42}, list3{3}, list300{3, 0, 0}, list4{4},
        list400{4, 0, 0}, list0{0}, listLimits{INT_MAX, INT_MIN};
    // 4294967308 is 2^32 + 12 and would turn into object 12 if it were cut to 32 bits. 2147483648
    // and -2147483649 each lie one step outside the int range, and the two limits themselves are
    // valid. A bare integer counts as a list of one. The strict reader logs a line for each bad
    // element and keeps the good ones, so [4,"9",true] gives {4} and two lines, where the lenient
    // readers give {4, 0, 0}.
    const Case cases[] = {
        {"[3,5,3]", &list353, 0, &list353},
        {"[3,\"5\",7]", &list37, 1, nullptr},
        {"42", &list42, 0, &list42},
        {"\"42\"", nullptr, 1, &list0},
        {"[]", nullptr, 0, nullptr},
        {"[1.5,2.0]", nullptr, 2, nullptr},
        {nullptr, nullptr, 1, &list0},
        {"[4294967308]", nullptr, 1, &list0},
        {"[3,2147483648,-2147483649]", &list3, 2, &list300},
        {"4294967308", nullptr, 1, &list0},
        {"[2147483647,-2147483648]", &listLimits, 0, &listLimits},
        {"[4,\"9\",true]", &list4, 2, &list400},
    };
    // The lenient results of two rows whose table entry is null. They keep the place of each bad
    // element with a 0, so [3,"5",7] becomes {3, 0, 7}.
    const IDs list3_0_7{3, 0, 7}, list00{0, 0};
    for (const Case& c : cases) {
        std::string body = c.value == nullptr ? "" : std::string("\"object_ids\":") + c.value;
        LogCapture log;
        M2MRegisterRequestDatagram registration(request("register", body));
        if (c.registered == nullptr) {
            EXPECT_EQ(nullptr, registration.getObjectIDList()) << body;
        } else {
            ASSERT_NE(nullptr, registration.getObjectIDList()) << body;
            EXPECT_EQ(*c.registered, *registration.getObjectIDList()) << body;
        }
        EXPECT_EQ(c.registerLines, static_cast<int>(LogCapture::lines().size())) << body;

        // A second capture begins here so that the lines of the register request are not counted
        // again for the two lenient readers.
        LogCapture quiet;
        M2MUnregisterRequestDatagram unregistration(request("unregister", body));
        M2MChangeStatusRequestDatagram change(request("changestatus", body));
        const IDs* expected = c.unregistered;
        // These rows are recognised by the exact text of their value. Whoever changes the text in
        // the table has to change it here too, or the row falls back to expecting no list.
        if (std::string(c.value == nullptr ? "" : c.value) == "[3,\"5\",7]") {
            expected = &list3_0_7;
        } else if (std::string(c.value == nullptr ? "" : c.value) == "[1.5,2.0]") {
            expected = &list00;
        }
        // Both lenient readers must give the same result, so they share one expectation.
        for (const IDs* got : {unregistration.getObjectIDList(), change.getObjectIDList()}) {
            if (expected == nullptr) {
                EXPECT_EQ(nullptr, got) << body;
            } else {
                ASSERT_NE(nullptr, got) << body;
                EXPECT_EQ(*expected, *got) << body;
            }
        }
        // The lenient readers log nothing but the change status's missing flag.
        EXPECT_EQ(1u, LogCapture::lines().size()) << body;
    }
    LogCapture log;
    // These texts have no header tags, so lines about those are captured as well. The checks
    // therefore count one wording instead of all lines. The first text covers a value of the wrong
    // kind, the second a wrong element inside an array.
    M2MRegisterRequestDatagram("{\"object_ids\":\"1\"}");
    EXPECT_EQ(1, linesWith("m2mregisterrequestdatagram->M2MRegisterRequestDatagram( string ) tag "
                           "<object_ids> is not an array nor an integer value!"));
    M2MRegisterRequestDatagram("{\"object_ids\":[\"1\"]}");
    EXPECT_EQ(1, linesWith("m2mregisterrequestdatagram->M2MRegisterRequestDatagram( string ) tag "
                           "<object_ids>: one of elements is not an integer value!"));
}

TEST(IDLists, EncodeInListOrder) {
    // The repeated 4 is sent twice and in its place: encoding neither sorts nor merges the IDs.
    const IDs ids{4, 9, 4};
    M2MRegisterRequestDatagram registration("S", "T", "request", "f", "", &ids, "M");
    EXPECT_EQ(std::string(HEADER) + ",\"object_ids\":[4,9,4]}", textOf(registration));
    // Without a list the register request leaves the member out, where the discovery response
    // would send an empty array.
    registration.setObjectIDList(nullptr);
    EXPECT_EQ(std::string(HEADER) + "}", textOf(registration));
    // An unregister request read without the tag holds the list {0}, and that 0 is sent when it is
    // encoded again. The token is cleared because request() fills in "K" and HEADER expects it
    // empty.
    M2MUnregisterRequestDatagram unregistration(request("f", ""));
    unregistration.setSourceUID("S");
    unregistration.setToken("");
    EXPECT_EQ(std::string(HEADER) + ",\"object_ids\":[0]}", textOf(unregistration));
}

// ---- Do-action and get-status --------------------------------------------------

TEST(DoAction, ObjectAndItemEntries) {
    // The message keeps four parallel lists with one position for each item, not for each entry,
    // so an object's ID is repeated for each of its items.
    struct Case {
        const char* name;
        const char* objects;  // NULL: no member
        IDs ids;              // empty: no lists held
        Names items;
        int lines;
    };
    const char* item = "{\"name\":\"P\",\"action\":\"ON\",\"action_value\":\"1\"}";
    // The ID piece brings its own trailing comma, so an empty piece gives an entry without an "id"
    // member that is still valid JSON.
    auto entry = [item](const std::string& id) {
        return "{" + id + "\"items\":[" + item + "]}";
    };
    // The second entry uses the other accepted forms: the ID as a text and a single item object in
    // place of an array. With two items under 12 and one under 13, the ID list becomes {12, 12,
    // 13} beside the names P, L and Q.
    const std::string twoEntries =
        "[{\"id\":12,\"items\":[" + std::string(item) +
        ",{\"name\":\"L\",\"action\":\"SET\",\"action_value\":\"5\"}]},"
        "{\"id\":\"13\",\"items\":{\"name\":\"Q\",\"action\":\"OFF\",\"action_value\":\"0\"}}]";
    const std::string single = entry("\"id\":12,");
    // This text and the next two drop their only item because of its action value: absent, empty
    // or a number. The empty one is dropped without a log line, the others with one. With no item
    // left, none of the four lists is made.
    const std::string noValue = "[{\"id\":1,\"items\":[{\"name\":\"P\",\"action\":\"ON\"}]}]";
    const std::string emptyValue =
        "[{\"id\":1,\"items\":[{\"name\":\"P\",\"action\":\"ON\",\"action_value\":\"\"}]}]";
    const std::string integerValue =
        "[{\"id\":1,\"items\":[{\"name\":\"P\",\"action\":\"ON\",\"action_value\":1}]}]";
    // A missing ID costs a log line but not the item, which is kept under ID 0.
    const std::string noID = "[" + entry("") + "]";
    // A negative ID passes here, although the get-status request refuses one.
    const std::string negative = "[" + entry("\"id\":-5,") + "]";
    // An ID outside the int range names no object: 0, as for letters, not
    // its low 32 bits (5) nor the nearest limit.
    const std::string wide = "[" + entry("\"id\":4294967301,") + "," +
                             entry("\"id\":\"99999999999\",") + "," + entry("\"id\":2147483648,") + "," +
                             entry("\"id\":-2147483649,") + "]";
    const std::string limits = "[" + entry("\"id\":2147483647,") + "," + entry("\"id\":\"-2147483648\",") + "]";
    const std::string notObjects = "[{\"id\":1,\"items\":[5]},\"x\"]";
    // The table holds plain pointers into the strings above, so those strings must stay unchanged
    // and in scope while the loop runs.
    const Case cases[] = {
        {"two entries", twoEntries.c_str(), {12, 12, 13}, {"P", "L", "Q"}, 0},
        {"single entry", single.c_str(), {12}, {"P"}, 0},
        {"no action value", noValue.c_str(), {}, {}, 1},
        {"empty action value", emptyValue.c_str(), {}, {}, 0},
        {"numeric action value", integerValue.c_str(), {}, {}, 1},
        {"no id", noID.c_str(), {0}, {"P"}, 1},
        {"negative id", negative.c_str(), {-5}, {"P"}, 0},
        {"ids beyond 32 bits", wide.c_str(), {0, 0, 0, 0}, {"P", "P", "P", "P"}, 0},
        {"ids at the limits", limits.c_str(), {INT_MAX, INT_MIN}, {"P", "P"}, 0},
        // An item that is not an object finds none of its three members; an
        // entry that is not an object has neither "id" nor "items".
        {"entries not objects", notObjects.c_str(), {}, {}, 5},
        {"no objects", nullptr, {}, {}, 1},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::string body = c.objects == nullptr ? "" : std::string("\"objects\":") + c.objects;
        M2MDoActionRequestDatagram action(request("doaction", body));
        EXPECT_EQ(c.lines, static_cast<int>(LogCapture::lines().size())) << c.name;
        // The four lists exist together or not at all; one of them present without the others
        // would break the pairing by position.
        if (c.ids.empty()) {
            EXPECT_TRUE(action.getObjectIDList() == nullptr && action.getObjectTagList() == nullptr &&
                        action.getActionList() == nullptr && action.getActionValueList() == nullptr)
                << c.name;
            continue;
        }
        ASSERT_NE(nullptr, action.getObjectIDList()) << c.name;
        EXPECT_EQ(c.ids, *action.getObjectIDList()) << c.name;
        EXPECT_EQ(c.items, *action.getObjectTagList()) << c.name;
        EXPECT_EQ(c.ids.size(), action.getActionList()->size()) << c.name;
        EXPECT_EQ(c.ids.size(), action.getActionValueList()->size()) << c.name;
    }
    LogCapture log;
    // The text "{}" also lacks the header tags. Their lines come first, so the line about the
    // objects is the last one captured.
    M2MDoActionRequestDatagram("{}");
    EXPECT_EQ("m2mdoactionrequestdatagram->M2MDoActionRequestDatagram( string ) error loading the "
              "JSON tag <objects>",
              LogCapture::lines().back());
    M2MDoActionRequestDatagram(request("doaction", "\"objects\":" + noValue));
    EXPECT_EQ("m2mdoactionrequestdatagram->M2MDoActionRequestDatagram( string ) error parsing tag "
              "<action_value> with error: ",
              LogCapture::lines().back());
}

TEST(DoAction, EncodesRunsOfOneObjectAsOneEntry) {
    // The IDs in list order are 12, 12, 13, 12. Only neighbours with the same ID share an entry,
    // so the last 12 opens a third one. Merging it into the first would move its OFF ahead of the
    // action on 13 and change the order in which the actions are listed.
    M2MDoActionRequestDatagram action(request("doaction",
        "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"P\",\"action\":\"ON\",\"action_value\":\"1\"},"
        "{\"name\":\"L\",\"action\":\"SET\",\"action_value\":\"5\"}]},"
        "{\"id\":13,\"items\":[{\"name\":\"Q\",\"action\":\"OFF\",\"action_value\":\"0\"}]},"
        "{\"id\":12,\"items\":[{\"name\":\"P\",\"action\":\"OFF\",\"action_value\":\"0\"}]}]"));
    std::string text = textOf(action);
    EXPECT_EQ(request("doaction",
        "\"objects\":[{\"id\":12,\"items\":[{\"name\":\"P\",\"action\":\"ON\",\"action_value\":\"1\"},"
        "{\"name\":\"L\",\"action\":\"SET\",\"action_value\":\"5\"}]},"
        "{\"id\":13,\"items\":[{\"name\":\"Q\",\"action\":\"OFF\",\"action_value\":\"0\"}]},"
        "{\"id\":12,\"items\":[{\"name\":\"P\",\"action\":\"OFF\",\"action_value\":\"0\"}]}]"),
              text);
}

// A text that is not valid UTF-8 makes no JSON string: the encoding names
// the tag in its line and stops, so that no entry goes out short of an item.
TEST(DoAction, AFailedAdditionIsLoggedAndEndsTheEncoding) {
    struct Case {
        Names names;
        Names actions;
        Names values;
        const char* tag;
    };
    // Three ways to break UTF-8: a byte that never occurs in it, a lead byte without its
    // continuation, and a continuation byte without a lead. The name and the action value fail in
    // the second item, when the first has already been encoded, and the action fails in the first.
    const Case cases[] = {
        {{"P", "\xff"}, {"ON", "OFF"}, {"1", "0"}, "name"},
        {{"P", "L"}, {"\xc3", "OFF"}, {"1", "0"}, "action"},
        {{"P", "L"}, {"ON", "OFF"}, {"1", "\x80"}, "action_value"},
    };
    const IDs ids{12, 13};
    for (const Case& c : cases) {
        M2MDoActionRequestDatagram action;
        action.setType("request");
        action.setFunction("f");
        action.setSourceUID("S");
        action.setDestinationUID("T");
        action.setMessageID("M");
        // The lists are read by position, so two IDs go with two names, two actions and two
        // values.
        action.setObjectIDList(&ids);
        action.setObjectTagList(&c.names);
        action.setActionList(&c.actions);
        action.setActionValueList(&c.values);
        LogCapture log;
        // Even where the entry of object 12 was complete, the whole "objects" member is missing
        // from the text, so a receiver cannot carry out half of the request.
        EXPECT_EQ(std::string(HEADER) + "}", textOf(action)) << c.tag;
        EXPECT_EQ(std::vector<std::string>{"m2mdoactionrequestdatagram->encodeJSON error adding tag <" +
                                           std::string(c.tag) + ">"},
                  LogCapture::lines())
            << c.tag;
    }
}

// The ID list keeps the order and the repeats of the entries, while the map holds the item names
// once for each ID. The two can therefore differ in size.
TEST(GetStatus, ObjectEntriesBuildTheListAndTheMap) {
    typedef std::map<long, Names> Map;
    struct Case {
        const char* name;
        const char* objects;  // NULL: no member
        IDs ids;              // empty: neither list nor map held
        Map map;
        const char* line;     // the one line expected, or NULL
    };
    // For an ID that comes twice the later entry replaces the names of the earlier one: the list
    // is {7, 7} but the map has only {"b"}. Likewise two IDs out of range both become 0 and share
    // one key. An entry without items still gets a key with an empty list, at the cost of a log
    // line. An empty name is skipped silently, a numeric one with a line. A refused negative ID
    // leaves neither list nor map.
    const Case cases[] = {
        {"items and none", "[{\"id\":7,\"items\":[{\"name\":\"a\"},{\"name\":\"b\"}]},{\"id\":\"9\"}]",
         {7, 9}, {{7, {"a", "b"}}, {9, {}}},
         "m2mgetstatusrequestdatagram->parseObjectJSON() error parsing tag <items> with error: "},
        {"negative", "[{\"id\":-2,\"items\":[{\"name\":\"a\"}]}]", {}, {},
         "m2mgetstatusrequestdatagram->parseObjectJSON() error: parsed object ID <-2> is invalid"},
        {"no id", "[{\"items\":[{\"name\":\"a\"}]}]", {0}, {{0, {"a"}}},
         "m2mgetstatusrequestdatagram->parseObjectJSON() error parsing tag <id> with error: "},
        {"same id twice", "[{\"id\":7,\"items\":[{\"name\":\"a\"}]},{\"id\":7,\"items\":[{\"name\":\"b\"}]}]",
         {7, 7}, {{7, {"b"}}}, nullptr},
        {"empty and numeric names", "[{\"id\":7,\"items\":[{\"name\":\"\"},{\"name\":5}]}]", {7},
         {{7, {}}},
         "m2mgetstatusrequestdatagram->parseItemJSON() error parsing tag <name> with error: "},
        {"single item entry", "{\"id\":7,\"items\":{\"name\":\"a\"}}", {7}, {{7, {"a"}}}, nullptr},
        // An ID outside the int range names no object: 0, as for letters,
        // not its low 32 bits (5, or a negative one for 2^31) nor a limit.
        {"ids beyond 32 bits", "[{\"id\":4294967301,\"items\":[]},{\"id\":\"99999999999\",\"items\":[]}]",
         {0, 0}, {{0, {}}}, nullptr},
        {"id of 2^31", "[{\"id\":2147483648,\"items\":[{\"name\":\"a\"}]}]", {0}, {{0, {"a"}}}, nullptr},
        {"id at the int's limit", "[{\"id\":\"2147483647\"}]", {INT_MAX}, {{INT_MAX, {}}},
         "m2mgetstatusrequestdatagram->parseObjectJSON() error parsing tag <items> with error: "},
        {"no objects", nullptr, {}, {},
         "m2mgetstatusrequestdatagram->M2MGetStatusRequestDatagram( string ) error loading the "
         "JSON tag <objects>"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::string body = c.objects == nullptr ? "" : std::string("\"objects\":") + c.objects;
        M2MGetStatusRequestDatagram status(request("getstatus", body));
        EXPECT_EQ(c.line == nullptr ? 0u : 1u, LogCapture::lines().size()) << c.name;
        if (c.line != nullptr) {
            EXPECT_EQ(1, linesWith(c.line)) << c.name;
        }
        if (c.ids.empty()) {
            EXPECT_EQ(nullptr, status.getObjectIDList()) << c.name;
            EXPECT_EQ(nullptr, status.getObjectTagList()) << c.name;
            continue;
        }
        ASSERT_NE(nullptr, status.getObjectIDList()) << c.name;
        ASSERT_NE(nullptr, status.getObjectTagList()) << c.name;
        EXPECT_EQ(c.ids, *status.getObjectIDList()) << c.name;
        // The message's map holds pointers to its name lists, and comparing those would compare
        // addresses. Copying the lists into a map of values lets the check below compare the names
        // themselves.
        Map got;
        for (const auto& entry : *status.getObjectTagList()) {
            got[entry.first] = *entry.second;
        }
        EXPECT_EQ(c.map, got) << c.name;
    }
}

TEST(GetStatus, ResponseWithoutListHasNoObjectsMember) {
    // A null list leaves the member out altogether, so the text ends with the result code.
    M2MGetStatusResponseDatagram response("S", "T", "response", "getstatus", "K", 16, nullptr,
                                          nullptr, "M");
    EXPECT_EQ("{\"type\":\"response\",\"function\":\"getstatus\",\"source\":\"S\",\"target\":\"T\","
              "\"token\":\"K\",\"msg_id\":\"M\",\"result\":16}",
              textOf(response));
}

// ---- Change status without a database ------------------------------------------

TEST(ChangeStatus, WithoutValuesCarriesTheFlagOnly) {
    // The current values are fetched while encoding, not when the message is built, so it is
    // textOf() that logs the failure. The "objects" member is then dropped and the flag is still
    // sent.
    const IDs five{5};
    M2MChangeStatusRequestDatagram change("S", "T", "request", "f", "", &five, "M");
    LogCapture log;
    EXPECT_EQ(std::string(HEADER) + ",\"answer_required\":0}", textOf(change));
    EXPECT_EQ(1, linesWith("m2mchangestatusrequestdatagram->encodeJSON error retrieving values from DB"));
    // Without an ID list the flag is not encoded either, and the text is the bare header. Setting
    // the flag afterwards does not matter to the encoding until a list is set again.
    change.setObjectIDList(nullptr);
    EXPECT_EQ(std::string(HEADER) + "}", textOf(change));
    change.setResponseRequired(true);
    // A single ID is taken as a list of one, which is why the copy compares equal to {5}. As with
    // the expire request, the flag is not copied.
    change.setObjectIDList(5L);
    M2MChangeStatusRequestDatagram copy(&change);
    EXPECT_FALSE(copy.getResponseRequired());
    EXPECT_EQ(five, *copy.getObjectIDList());
}

// ---- Ownership ---------------------------------------------------------------------

TEST(Ownership, CopiesAndSettersHoldContainersOfTheirOwn) {
    // The originals are made with new so that they can be destroyed while their copies live on.
    M2MGetStatusRequestDatagram* status = new M2MGetStatusRequestDatagram(
        request("getstatus", "\"objects\":[{\"id\":7,\"items\":[{\"name\":\"a\"}]}]"));
    M2MGetStatusRequestDatagram statusCopy(status);
    M2MDoActionRequestDatagram* action = new M2MDoActionRequestDatagram(request("doaction",
        "\"objects\":{\"id\":3,\"items\":{\"name\":\"P\",\"action\":\"ON\",\"action_value\":\"1\"}}"));
    M2MDoActionRequestDatagram actionCopy(action);
    M2MAttachRequestDatagram* attach = new M2MAttachRequestDatagram(request("attach", ATTACH_BODY));
    M2MAttachRequestDatagram attachCopy(attach);
    EXPECT_NE(status->getObjectTagList(), statusCopy.getObjectTagList());
    // Different addresses of the two maps are not enough: the map holds pointers, so the list
    // behind key 7 must have been copied as well. A copy of the map alone would leave both
    // messages owning the same list.
    EXPECT_NE(status->getObjectTagList()->at(7), statusCopy.getObjectTagList()->at(7));
    EXPECT_NE(attach->getOptions(), attachCopy.getOptions());
    delete status;
    delete action;
    delete attach;
    // Read after the originals are gone. A container still shared with its original would be freed
    // memory here.
    EXPECT_EQ(Names{"a"}, *statusCopy.getObjectTagList()->at(7));
    EXPECT_EQ(IDs{7}, *statusCopy.getObjectIDList());
    EXPECT_EQ(Names{"P"}, *actionCopy.getObjectTagList());
    EXPECT_EQ(IDs{3}, *actionCopy.getObjectIDList());
    EXPECT_EQ("2", attachCopy.getOptionForTag("b"));

    // A setter keeps a copy; the caller's container stays the caller's, and
    // a message may be given its own container.
    IDs ids{1, 2};
    M2MRegisterRequestDatagram registration;
    registration.setObjectIDList(&ids);
    ids.push_back(3);
    EXPECT_EQ((IDs{1, 2}), *registration.getObjectIDList());
    // The setter is given the very list it is about to replace. It has to copy the argument before
    // it frees the old list, or it would copy from freed memory.
    registration.setObjectIDList(registration.getObjectIDList());
    EXPECT_EQ((IDs{1, 2}), *registration.getObjectIDList());
    // The same case for the map, where the name lists behind the pointers must survive as well.
    statusCopy.setObjectTagList(statusCopy.getObjectTagList());
    EXPECT_EQ(Names{"a"}, *statusCopy.getObjectTagList()->at(7));
}

// ---- Printable form of logged texts --------------------------------------------

TEST(PrintableText, HidesSecretsAndEscapesControlBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::string printable;
    };
    // The replacement has quotes of its own, so it stands in for the whole value, quotes included,
    // and a number such as 1234 is replaced by a text.
    const std::string hidden = "\"<NOT PRINTED>\"";
    // A name counts only when a colon follows it, so the strings of the array stay as they are. A
    // value that is cut off is hidden to the end of the text and gets a closing quote. In the row
    // with the doubled backslash the name really contains a backslash and is not password, so its
    // value is shown. In the last row the JSON escapes pass through untouched and only the three
    // characters "K" of the token are replaced.
    const Case cases[] = {
        {"attach", "{\"username\":\"m2muser\",\"password\":\"m2mpass\",\"x\":1}",
         "{\"username\":\"m2muser\",\"password\":" + hidden + ",\"x\":1}"},
        {"empty token", "{\"token\":\"\",\"result\":0}", "{\"token\":" + hidden + ",\"result\":0}"},
        {"cut off in the password", "{\"password\": \"m2mp", "{\"password\": " + hidden},
        // A string value ends at its first unescaped quote: the password
        // ab"cd is hidden whole.
        {"escaped quote", "{\"password\":\"ab\\\"cd\",\"x\":1}", "{\"password\":" + hidden + ",\"x\":1}"},
        {"blanks around the colon", "{\"token\" \t: \"t\"}", "{\"token\" \\x09: " + hidden + "}"},
        {"number value", "{\"token\":1234,\"a\":[]}", "{\"token\":" + hidden + ",\"a\":[]}"},
        {"value not name", "[\"password\",\"token\"]", "[\"password\",\"token\"]"},
        {"name in another case", "{\"Password\":\"x\"}", "{\"Password\":\"x\"}"},
        // A name is read as the decoders read it: jansson makes password of
        // pass\u0077ord, and the attach takes its value for the password.
        {"escaped name", "{\"pass\\u0077ord\":\"x\"}", "{\"pass\\u0077ord\":" + hidden + "}"},
        {"name all escaped", "{\"\\u0074\\u006F\\u006b\\u0065\\u006e\":12}",
         "{\"\\u0074\\u006F\\u006b\\u0065\\u006e\":" + hidden + "}"},
        {"escaped backslash in the name", "{\"pass\\\\u0077ord\":\"x\"}", "{\"pass\\\\u0077ord\":\"x\"}"},
        {"escape of another letter", "{\"pass\\u0057ord\":\"x\"}", "{\"pass\\u0057ord\":\"x\"}"},
        // A datagram cannot begin a forged line of its own in the log.
        {"control bytes", "{\"a\":1}\n<1234> tarnlib forged\r\x1b[2J\x7f",
         "{\"a\":1}\\x0A<1234> tarnlib forged\\x0D\\x1B[2J\\x7F"},
        {"conforming text", request("attach", "\"clienttag\":\"n\\u00e9\\/x\\n\""),
         request("attach", "\"clienttag\":\"n\\u00e9\\/x\\n\"").replace(
             request("attach", "").find("\"K\""), 3, hidden)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.printable, M2MDatagram::printableText(c.text)) << c.name;
    }
}

// No password or session token reaches a log line: not from a well-formed
// text, not from a text cut off inside a secret (where the JSON library's
// error text quotes the bytes near the fault), not from a response.
TEST(PrintableText, NoSecretInTheLogOfDecodingOrSending) {
    // The endings differ from the beginnings, and the checks below look for the first six
    // characters, so a secret that is logged only in part is found too.
    const std::string password = "Pw-Secret";
    const std::string token = "Tk-Secret";
    const std::string attach = request("attach", "\"username\":\"u\",\"password\":\"" + password + "\"");
    LogCapture log;
    M2MAttachRequestDatagram whole(attach);
    // Cuts the text after exactly "Pw-Sec", inside the string, so the load fails right at the
    // secret and the error text has its characters at hand.
    M2MAttachRequestDatagram cutAfter(attach.substr(0, attach.find(password) + 6));
    // A raw control byte is not allowed inside a JSON string. It makes the load fail in the middle
    // of the password, and it would also put a control byte into the log line if it were not
    // escaped.
    M2MAttachRequestDatagram withControl(attach.substr(0, attach.find(password) + 3) + "\x01" +
                                         password);
    M2MRequestDatagram responseReceived("{\"type\":\"response\",\"token\":\"" + token);
    // The password under a name written with escapes is the password all the same.
    const std::string escaped = request("attach", "\"username\":\"u\",\"pass\\u0077ord\":\"" + password + "\"");
    M2MAttachRequestDatagram escapedWhole(escaped);
    // Decoding and hiding must read names alike. This proves that the escaped name does set the
    // password, so the next check is about a real secret.
    EXPECT_EQ(password, escapedWhole.getPassword());
    EXPECT_EQ(std::string::npos, M2MDatagram::printableText(escaped).find(password));
    // Joins the two difficulties: a name written with an escape and a value cut off inside the
    // secret.
    M2MAttachRequestDatagram escapedCut(escaped.substr(0, escaped.find(password) + 6));
    M2MAttachResponseDatagram response("S", "T", "response", "attach", token, 0, "M");
    std::string sent = textOf(response);
    EXPECT_EQ(std::string::npos, M2MDatagram::printableText(sent).find(token));
    EXPECT_EQ(std::string::npos, M2MDatagram::printableText(textOf(whole)).find(password));
    // Guards the loop below, which would pass without testing anything if no line had been
    // captured.
    EXPECT_FALSE(LogCapture::lines().empty());
    for (const std::string& line : LogCapture::lines()) {
        EXPECT_EQ(std::string::npos, line.find("Pw-Sec")) << line;
        EXPECT_EQ(std::string::npos, line.find("Tk-Sec")) << line;
        for (char c : line) {
            // Where char is signed, a byte above 0x7F is negative and would fail the comparison,
            // so it is cast to unsigned first. Only bytes below 0x20 are to be rejected.
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20) << line;
        }
    }
    // Four of the texts fail to load inside a secret: the two that are cut off in the password,
    // the one with the control byte and the response cut off in its token. The count shows that
    // the error text is still logged, with the secret replaced and not the whole line suppressed.
    EXPECT_EQ(4, linesWith("near '<NOT PRINTED>'"));
}

}  // namespace
