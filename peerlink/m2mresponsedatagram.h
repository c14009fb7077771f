// M2MResponseDatagram: the base of every response, and the plain response
// that the session handler sends for a datagram it cannot read or dispatch.
// It adds "result" behind the header; peerlink decodes no response.
#ifndef PEERLINK_M2MRESPONSEDATAGRAM_H
#define PEERLINK_M2MRESPONSEDATAGRAM_H

#include "peerlink/m2mdatagram.h"

class M2MResponseDatagram : public M2MDatagram {
public:
    M2MResponseDatagram() = default;
    // Copies the result code too when other is not null.
    explicit M2MResponseDatagram(M2MResponseDatagram* other);
    M2MResponseDatagram(std::string sourceUID, std::string destinationUID, std::string type,
                        std::string function, std::string token, int resultCode,
                        std::string messageID);
    ~M2MResponseDatagram() = default;

    int getResultCode() const { return resultCode; }
    void setResultCode(int code) { resultCode = code; }

    // The header and "result".
    json_t* encodeJSON();

private:
    int resultCode = 0;
};

#endif
