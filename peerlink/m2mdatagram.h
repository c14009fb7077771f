// M2MDatagram: the header that every datagram of the peer protocol carries,
// and the printable form in which a datagram text may enter a log line.
//
// Every datagram is one compact JSON object; its members come in this order:
//   "type"      "request" or "response" (compared exactly)
//   "function"  "attach", "detach", "discovery", "register", "unregister",
//               "doaction", "getstatus", "changestatus" or "expire"
//   "source"    unique ID of the sender
//   "target"    unique ID of the receiver
//   "token"     the session token; empty where no session exists
//   "msg_id"    chosen by the requester, echoed by the response
//   "result"    responses only (M2MResponseDatagram)
//   ...         the body tags of the message
// Texts are serialised with json_dumps and exactly the flags of DUMP_FLAGS.
//
// The message classes form a plain tree without virtual operations: every
// caller holds the concrete type it built and destroys it through that type.
// Decoding never fails as a whole: a missing or mistyped tag is logged and
// keeps its default, and a text that is not JSON leaves every field empty.
#ifndef PEERLINK_M2MDATAGRAM_H
#define PEERLINK_M2MDATAGRAM_H

#include <jansson.h>

#include <string>

class M2MDatagram {
public:
    // Compact, members in the order they were added, nothing escaped that
    // need not be (0x320).
    static const size_t DUMP_FLAGS = JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY;

    M2MDatagram();
    // The defaults, then a copy of every field of other when it is not null.
    explicit M2MDatagram(M2MDatagram* other);
    M2MDatagram(std::string sourceUID, std::string destinationUID, std::string type,
                std::string function, std::string token, std::string messageID);
    // Decodes the header of a received text (up to its first zero byte).
    explicit M2MDatagram(const std::string& text);
    ~M2MDatagram() = default;

    // Copies go through the pointer constructor, as for every message class.
    M2MDatagram(const M2MDatagram&) = delete;
    M2MDatagram& operator=(const M2MDatagram&) = delete;

    std::string getSourceUID() const { return sourceUID; }
    void setSourceUID(std::string text) { sourceUID = std::move(text); }
    std::string getDestinationUID() const { return destinationUID; }
    void setDestinationUID(std::string text) { destinationUID = std::move(text); }
    std::string getType() const { return type; }
    void setType(std::string text) { type = std::move(text); }
    std::string getFunction() const { return function; }
    void setFunction(std::string text) { function = std::move(text); }
    std::string getToken() const { return token; }
    void setToken(std::string text) { token = std::move(text); }
    std::string getMessageID() const { return messageID; }
    void setMessageID(std::string text) { messageID = std::move(text); }

    // A new JSON object with the six header members (the caller releases it
    // with json_decref); the members before a text that is not valid UTF-8
    // when one is; null only when no object can be made.
    json_t* encodeJSON();

    // The form of a text in which it may enter a log line: the values of the
    // members named "password" and "token" become "<NOT PRINTED>", whether
    // the text is JSON or not, and control bytes and bytes outside
    // well-formed UTF-8 are written as \xNN (escape_control_bytes).
    //
    // The scan keeps track of JSON strings (a double quote opens or closes
    // one; inside it a backslash makes the next character ordinary).  When a
    // string whose content is exactly password or token is followed, after
    // blanks, by a colon, the value behind the colon and its blanks is
    // replaced: a string up to its closing quote, anything else up to the
    // next comma, closing brace or closing bracket, either up to the end of
    // the text when it is cut off there.  A name is compared after its JSON
    // escapes are undone, as the decoders read it: "pass\u0077ord" is
    // password.
    static std::string printableText(const std::string& text);

private:
    std::string sourceUID;
    std::string destinationUID;
    std::string type;
    std::string function;
    std::string token;
    std::string messageID;
};

#endif
