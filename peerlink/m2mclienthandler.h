// M2MClientHandler: the session handler of peerlink, one per process, serving
// one neighbour controller.  It is the one gateway of the process's gateway
// handler, registered for the listening socket of the attach port.
//
// Framing of a peer connection (TCP, TLS unless "--noSSL"; no certificate is
// asked of the neighbour):
//   - every connection carries one datagram: the compact JSON text, without
//     terminator, length or line end; at most one response goes back on the
//     same connection, written whole, and the connection is closed;
//   - the datagram is read into a zeroed buffer of 64 KiB, at most 65535
//     bytes, so that it is always terminated; reading goes on over several
//     reads (TCP and TLS may cut a datagram into pieces) until the text is
//     one JSON text, cannot become one, holds a zero byte, fills the buffer,
//     or the peer ends the stream;
//   - an outgoing request (changestatus, expire) opens a connection of its
//     own to the neighbour's recorded address and port, is written whole and
//     nothing is read back.
//
// Time limits: every accepted connection has one deadline, 10 s from the
// accept to the end of its read, the TLS handshake included; its response
// gets 10 s of its own for the write.  Every outgoing connection has one
// deadline, 10 s from the connect (itself bounded to 5 s) to the end of its
// write.  A step that passes its deadline fails as the step fails.
//
// Where the handler's concerns live:
//   m2mclienthandler.cpp              state, command line, deleteFromDB,
//                                     message IDs
//   m2mclienthandler_connections.cpp  the connection wrappers, the datagram
//                                     read and the whole write
//   m2mclienthandler_dispatch.cpp     didReceiveCustomGatewayData
//   m2mclienthandler_attach.cpp       attach and detach
//   m2mclienthandler_requests.cpp     the session check, the access check and
//                                     discovery, register, unregister,
//                                     doaction and getstatus
//   m2mclienthandler_core.cpp         the core service's calls and the
//                                     outgoing requests
//
// Result codes of didReceiveCustomGatewayData, which the gateway handler's run
// hands to main: 39 a clear-all detach deleted the session's records (the
// runner ends with exit code 0); 6 accept failed, the peer sent nothing or a
// reply could not be written; 3 the read failed; 2 an unknown function or a
// response-type datagram; 10 a known function of another type; otherwise the
// request handler's result.
#ifndef PEERLINK_M2MCLIENTHANDLER_H
#define PEERLINK_M2MCLIENTHANDLER_H

#include <jansson.h>
#include <openssl/ssl.h>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "libportal/gtwhandler.h"
#include "libstrata/Cstylecode.h"
#include "m2mobjects/m2mclientbrowser.h"
#include "m2mobjects/m2mneighbour.h"
#include "m2mobjects/m2mscriptrunner.h"

class M2MAttachRequestDatagram;
class M2MDetachRequestDatagram;
class M2MDiscoveryRequestDatagram;
class M2MRegisterRequestDatagram;
class M2MUnregisterRequestDatagram;
class M2MDoActionRequestDatagram;
class M2MGetStatusRequestDatagram;

class M2MClientHandler final : public gtwbasenamespace::GtwBaseClass {
public:
    // The key files of the TLS server context.
    static const char* const SERVER_CERTIFICATE_PATH;  // "/web/key/m2mserver.pem"
    static const char* const SERVER_KEY_PATH;          // "/web/key/m2mserver.key"

    static constexpr int LISTEN_BACKLOG = 64;
    // The read buffer and the longest datagram read into it.
    static constexpr int DATAGRAM_BUFFER_SIZE = 65536;
    static constexpr int MAX_DATAGRAM_LENGTH = DATAGRAM_BUFFER_SIZE - 1;
    // The time limits of a connection (see above).
    static constexpr int CONNECTION_MILLISECONDS = 10000;
    static constexpr int CONNECT_MILLISECONDS = 5000;
    // A runner that no valid attach reached in this time after its handler
    // was made ends itself (main).
    static constexpr long ATTACH_TIMEOUT_SECONDS = 60;

    // Result codes of the handler's own.
    enum {
        RESULT_OK = 0,
        RESULT_UNKNOWN_FUNCTION = 2,
        RESULT_READ_FAILED = 3,
        RESULT_MODE_NOT_SUPPORTED = 4,
        RESULT_CONNECTION_FAILED = 6,
        RESULT_NOTHING_DONE = 10,
        RESULT_SESSION_CHECK_FAILED = 11,
        RESULT_DATABASE_FAILURE = 13,
        RESULT_NO_OBJECTS = 16,
        RESULT_NOT_ALLOWED = 29,
        RESULT_SESSION_CLEARED = 39
    };

    // Parses the command line, opens the listening socket, reads or starts
    // the session state and makes the TLS contexts; nothing here stops it
    // (main checks the listening socket, the runner and the server context).
    M2MClientHandler(int argc, char** argv);
    ~M2MClientHandler();
    M2MClientHandler(const M2MClientHandler&) = delete;
    M2MClientHandler& operator=(const M2MClientHandler&) = delete;

    // The gateway callbacks.
    int didReceiveCallFromCore(gtwhandlernamespace::GtwHandler* handler,
                               callfromcoreparametersnamespace::CallFromCoreParameters* call) override;
    int didReceiveCustomGatewayData(gtwhandlernamespace::GtwHandler* handler, int descriptor) override;

    // The command line: "--first-run", "--listen-for-attach-on-port <port>",
    // "--id <runner ID>" (any case) and "--noSSL"; every other argument is
    // ignored.
    void searchParametersFromArgument(int argc, char** argv);

    // Deletes the session's runner, neighbour and client-browser rows and
    // releases the objects: the client browser's result (0 without one).
    int deleteFromDB();
    // Eight characters of one random code from 0 to 127.
    std::string generateNewMessageID();

    // The connection wrappers.
    int socketAcceptWrapper(int listeningDescriptor);
    int socketReadWrapper(int descriptor, void* buffer, int length);
    int socketWriteWrapper(int descriptor, void* buffer, int length);
    int socketConnectWrapper(std::string address, int port);
    void socketCloseWrapper(int descriptor);

    // Reads one datagram of an accepted connection into a zeroed buffer of
    // DATAGRAM_BUFFER_SIZE bytes: the number of bytes read when there is at
    // least one; otherwise the last read's result (0 the peer closed, -1 with
    // errno set).
    int receiveDatagram(int descriptor, char* buffer);
    // Whether more bytes could still make the text one JSON text: false once
    // it loads, or once it fails at a place that no further byte can mend.
    static bool datagramNeedsMoreBytes(const std::string& text);

    // The request handlers; each writes its own response, if any.
    int handleAttachRequest(M2MAttachRequestDatagram* request, int descriptor);
    int handleDetachRequest(M2MDetachRequestDatagram* request, int descriptor);
    int handleDiscoveryRequest(M2MDiscoveryRequestDatagram* request, int descriptor);
    int handleRegisterRequest(M2MRegisterRequestDatagram* request, int descriptor);
    int handleUnregisterRequest(M2MUnregisterRequestDatagram* request, int descriptor);
    int handleDoActionRequest(M2MDoActionRequestDatagram* request, int descriptor);
    int handleGetStatusRequest(M2MGetStatusRequestDatagram* request, int descriptor);

    // The outgoing requests: 10 sent, 6 connecting or writing failed, 16 no
    // session to send to.  changeStatus pushes only the listed objects that
    // the user may see now; with none left it sends nothing and gives 10.
    int changeStatus(std::list<long>* objectIDs);
    int neighbourExpire(int reason);
    // Does nothing; main calls it after every pass.
    int checkNeighbourExpire();

    // True once a clear-all detach that passed the session check has run;
    // the runner then has no session left and must end, with exit code 0
    // when getClearAllResult() is 0 and 1 otherwise.
    bool hasClearedSession() const { return sessionCleared; }
    int getClearAllResult() const { return clearAllResult; }

    // Accessors.
    int getListeningSocket() const { return listeningSocket; }
    void setListeningSocket(int descriptor);
    int getPort() const { return port; }
    void setPort(int value) { port = value; }
    bool getFirstRun() const { return firstRun; }
    void setFirstRun(bool value) { firstRun = value; }
    bool isSSLEnabled() const { return sslEnabled; }
    void setSSLEnable(bool value) { sslEnabled = value; }
    M2MNeighbour* getNeighbour() const { return neighbour.get(); }
    // Keeps a copy of the given neighbour (none for null); the caller keeps its own.
    void setNeighbour(M2MNeighbour* value);
    M2MScriptRunner* getRunner() const { return runner.get(); }
    // Reads the runner with that ID (kept with ID -1 when the read fails);
    // none for a negative ID.
    void setRunner(int id);
    M2MClientBrowser* getClientBrowser() const { return clientBrowser.get(); }
    // Keeps a copy of the given client browser (none for null).
    void setClientBrowser(M2MClientBrowser* value);
    SSL_CTX* getSSLServerContext() const { return sslServerContext; }
    void setSSLServerContext(SSL_CTX* context);
    SSL_CTX* getSSLClientContext() const { return sslClientContext; }
    void setSSLClientContext(SSL_CTX* context);
    SSL* getSSLServerSession() const { return sslServerSession; }
    void setSSLServerSession(SSL* session);
    SSL* getSSLClientSession() const { return sslClientSession; }
    void setSSLClientSession(SSL* session);
    std::string getSourceUID() const { return sourceUID; }
    void setSourceUID(const std::string& uid) { sourceUID = uid; }
    long getCreationTimestamp() const { return creationTimestamp; }
    void setCreationTimestamp(long seconds) { creationTimestamp = seconds; }
    bool validAttachIsArrived() const { return attachArrived; }
    void setAttachArrived(bool value) { attachArrived = value; }

private:
    // One connection being served or written: its descriptor and deadline.
    struct PeerConnection {
        int descriptor = -1;
        strata_deadline deadline = STRATA_NO_DEADLINE;
    };

    int listeningSocket;
    int port;
    bool firstRun;
    bool sslEnabled;
    std::unique_ptr<M2MNeighbour> neighbour;
    std::unique_ptr<M2MScriptRunner> runner;
    std::unique_ptr<M2MClientBrowser> clientBrowser;
    SSL_CTX* sslServerContext;
    SSL_CTX* sslClientContext;
    SSL* sslServerSession;
    SSL* sslClientSession;
    std::string sourceUID;
    long creationTimestamp;
    bool attachArrived;

    PeerConnection accepted;
    PeerConnection outgoing;
    bool sessionCleared;
    int clearAllResult;

    // State (m2mclienthandler.cpp).
    bool holdsRunner() const { return runner && runner->getID() >= 0; }
    void startSession();
    void releaseSession(SSL*& session);

    // Connections (m2mclienthandler_connections.cpp).
    SSL* sessionOf(int descriptor) const;
    strata_deadline deadlineOf(int descriptor) const;
    bool writeDatagram(const char* operation, json_t* datagram, int descriptor);
    // Writes a response and releases it: the result, or 6 when it was not
    // written whole.
    int respond(const char* operation, json_t* datagram, int descriptor, int result);

    // Dispatch (m2mclienthandler_dispatch.cpp): the neighbour's row as it is
    // now, and a request decoded from the text and handed to its handler.
    void refreshNeighbour();
    template <class Request>
    int serveRequest(const std::string& text, int (M2MClientHandler::*handle)(Request*, int), int descriptor)
    {
        Request request(text);
        return (this->*handle)(&request, descriptor);
    }

    // Attach (m2mclienthandler_attach.cpp).
    bool findClientBrowserByAddress(M2MClientBrowser* candidate, long neighbourID);
    void completeValidAttach();
    int sendAttachResponse(M2MAttachRequestDatagram* request, int result, int descriptor);

    // Session requests (m2mclienthandler_requests.cpp).
    bool sessionIsRecorded() const;
    bool passesSessionCheck(const std::string& token) const;
    void logSessionCheckFailure(const char* operation) const;
    std::string sessionToken(bool checked) const;

    // Outgoing requests (m2mclienthandler_core.cpp).
    int sendRequest(const char* operation, json_t* datagram);
};

#endif
