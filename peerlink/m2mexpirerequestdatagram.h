// M2MExpireRequestDatagram: tells the neighbour that its session has ended,
// with a reason code, on a connection of peerlink's own; no answer is read.
// Wire form behind the header: "reason" (integer) and "answer_required" (the
// JSON integer 1 or 0).
#ifndef PEERLINK_M2MEXPIREREQUESTDATAGRAM_H
#define PEERLINK_M2MEXPIREREQUESTDATAGRAM_H

#include "peerlink/m2mrequestdatagram.h"

class M2MExpireRequestDatagram : public M2MRequestDatagram {
public:
    // Reason -1, flag false.
    M2MExpireRequestDatagram() = default;
    // Header and reason; the copy's flag is false.
    explicit M2MExpireRequestDatagram(M2MExpireRequestDatagram* other);
    // The flag is false.
    M2MExpireRequestDatagram(std::string sourceUID, std::string destinationUID, std::string type,
                             std::string function, std::string token, int reason,
                             std::string messageID);
    explicit M2MExpireRequestDatagram(const std::string& text);
    explicit M2MExpireRequestDatagram(const m2mdatagramfields::Decoded& decoded);
    ~M2MExpireRequestDatagram() = default;

    int getReason() const { return reason; }
    void setReason(int code) { reason = code; }
    bool getResponseRequired() const { return responseRequired; }
    void setResponseRequired(bool value) { responseRequired = value; }

    json_t* encodeJSON();

private:
    int reason = -1;
    bool responseRequired = false;
};

#endif
