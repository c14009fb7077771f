// M2MClientHandler: the session handler of peerlink, one per process, serving
// one neighbour controller.  It is the gateway of the process's gateway
// handler for the listening socket of the attach port and for every
// connection accepted there.
//
// Framing of a peer connection (TCP, TLS unless "--noSSL"; no certificate is
// asked of the neighbour):
//   - every connection carries one datagram: the compact JSON text, without
//     terminator, length or line end; at most one response goes back on the
//     same connection, written whole, and the connection is closed;
//   - the datagram is the text received up to its first zero byte, at most
//     65535 bytes; it is whole once its outermost object or array closes
//     (tracked byte by byte as it arrives, see DatagramFraming), once its
//     first byte shows it is no JSON text, on a zero byte, at 65535 bytes,
//     or when the peer ends the stream;
//   - an outgoing request (changestatus, expire) opens a connection of its
//     own to the neighbour's recorded address and port, is written whole and
//     nothing is read back.
//
// Connections are served side by side on the one thread: no connection that
// has not delivered its datagram, finished its handshake or read its
// response delays another.  Each accepted connection has its own buffer,
// TLS state and deadline in a table (m2mclienthandler_connections.cpp, which
// states the table's bounds); once it has a place there it is registered
// with the gateway handler and stepped without waiting at every callback; a
// whole datagram is handled at once, one at a time, and its response queued
// on its connection and written as the peer reads.
//
// Time limits: an accepted connection has 10 s from the accept to the end
// of its datagram, the TLS handshake included, and a fresh 10 s for its
// response; main runs expireConnections after every pass of the gateway
// handler, whose wait is shortened to the nearest deadline.  An outgoing
// connection has one deadline, 10 s from the connect (itself bounded to
// 5 s) to the end of its write; it blocks the runner meanwhile.
//
// Where the handler's concerns live:
//   m2mclienthandler.cpp              state, command line, deleteFromDB,
//                                     message IDs
//   m2mclienthandler_connections.cpp  the connection table and its bounds,
//                                     the connection wrappers, the datagram
//                                     framing, the steps and the expiry of
//                                     accepted connections, the whole write
//   m2mclienthandler_dispatch.cpp     didReceiveCustomGatewayData and the
//                                     dispatch of one datagram
//   m2mclienthandler_attach.cpp       attach and detach
//   m2mclienthandler_requests.cpp     the session check, the access check and
//                                     discovery, register, unregister,
//                                     doaction and getstatus
//   m2mclienthandler_core.cpp         the core service's calls and the
//                                     outgoing requests
//
// Result of a connection, which the callback that ends it hands to the
// gateway handler's run and so to main: 39 a clear-all detach deleted the
// session's records (the runner ends with exit code 0); 6 the handshake
// failed, the peer sent nothing or a response could not be written; 3 the
// read failed; 2 an unknown function or a response-type datagram; 10 a known
// function of another type; otherwise the request handler's result.  A
// callback in which no connection ended gives 10.
#ifndef PEERLINK_M2MCLIENTHANDLER_H
#define PEERLINK_M2MCLIENTHANDLER_H

#include <jansson.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libportal/gtwhandler.h"
#include "libstrata/Cstylecode.h"
#include "libstrata/hostlog.h"
#include "libstrata/streambounds.h"
#include "m2mobjects/m2mclientbrowser.h"
#include "m2mobjects/m2mneighbour.h"
#include "m2mobjects/m2mscriptrunner.h"
#include "m2mobjects/m2mtakeback.h"

namespace m2mdatagramfields {
class Decoded;
}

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

    // The system's largest listen queue: a burst of connections waits there
    // for the next pass rather than being dropped (a dropped SYN costs the
    // neighbour a second or more).
    static constexpr int LISTEN_BACKLOG = SOMAXCONN;
    // The read buffer and the longest datagram read into it.
    static constexpr int DATAGRAM_BUFFER_SIZE = 65536;
    static constexpr int MAX_DATAGRAM_LENGTH = DATAGRAM_BUFFER_SIZE - 1;
    // The time limits of a connection (see above).
    static constexpr int CONNECTION_MILLISECONDS = 10000;
    static constexpr int CONNECT_MILLISECONDS = 5000;
    // The bounds of the table of accepted connections: the places, the
    // connections per source address (placed or waiting), and those that
    // wait for a place (see m2mclienthandler_connections.cpp).
    static constexpr int MAX_CONNECTIONS = 16;
    static constexpr int MAX_CONNECTIONS_PER_ADDRESS = 4;
    static constexpr int MAX_WAITING_CONNECTIONS = 16;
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

    // Deletes the session's runner, client-browser and neighbour rows, and
    // the client browser of a gone neighbour that a resumed start kept, and
    // releases the objects: the client browser's result (0 without one), or
    // 13 when any of the deletes failed in the database.  The neighbour's
    // row stays while the client browser's row, which names it, could not
    // be deleted, and the runner's row while the gone neighbour's browser,
    // which only that row leads to, could not be deleted whole.
    int deleteFromDB();
    // Eight characters of one random code from 0 to 127.
    std::string generateNewMessageID();

    // The connection wrappers.  An accepted connection is stepped: the
    // accept takes one waiting connection into the table (-1 with EAGAIN
    // when none waits), a read or a write does what the connection allows
    // now.  The outgoing connection of a push waits, within its deadline.
    int socketAcceptWrapper(int listeningDescriptor);
    int socketReadWrapper(int descriptor, void* buffer, int length);
    int socketWriteWrapper(int descriptor, void* buffer, int length);
    int socketConnectWrapper(std::string address, int port);
    void socketCloseWrapper(int descriptor);

    // Whether the text received so far on a connection is a whole datagram,
    // followed byte by byte as the pieces arrive, so that a datagram that
    // grows in many pieces is never parsed again and again.  The text is
    // whole once the object or array it opens closes (brackets inside
    // strings do not count), or at once when its first byte after blanks
    // cannot begin one, or at a zero byte, which ends every text.
    class DatagramFraming {
    public:
        // Takes the next bytes: true once the text is whole.  Bytes after
        // the end are not looked at.
        bool feed(const char* bytes, size_t count);
        bool whole() const { return state == WHOLE; }

    private:
        enum State { BEFORE_TEXT, IN_TEXT, IN_STRING, AFTER_ESCAPE, WHOLE };
        State state = BEFORE_TEXT;
        long depth = 0;
    };

    // Ends every connection whose deadline has passed, after one last step
    // (a datagram that arrived meanwhile is still served), and shortens the
    // gateway handler's wait to the nearest deadline left: the result of the
    // last connection it ended, as the callback gives it.  main calls it
    // after every pass of the gateway handler.
    int expireConnections(gtwhandlernamespace::GtwHandler* handler);
    // How many accepted connections are open, placed or waiting for a place,
    // and the result of the last one that ended (10 before any).
    int getConnectionCount() const { return static_cast<int>(connections.size()); }
    int getLastConnectionResult() const { return lastConnectionResult; }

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
    // When an object's check, load or values fail in the database it sends
    // nothing and gives 13; an object that cannot be loaded for want of a
    // row is left out, and with none left the call gives 16.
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
    // The TLS session of the connection whose datagram is being handled,
    // if any; it belongs to that connection.
    SSL* getSSLServerSession() const;
    SSL* getSSLClientSession() const { return sslClientSession; }
    void setSSLClientSession(SSL* session);
    std::string getSourceUID() const { return sourceUID; }
    void setSourceUID(const std::string& uid) { sourceUID = uid; }
    long getCreationTimestamp() const { return creationTimestamp; }
    void setCreationTimestamp(long seconds) { creationTimestamp = seconds; }
    bool validAttachIsArrived() const { return attachArrived; }
    void setAttachArrived(bool value) { attachArrived = value; }

private:
    // One accepted connection: its stream (descriptor, TLS session, source
    // address, deadline), what it has delivered, and its response.
    struct PeerConnection {
        enum Phase { HANDSHAKE, READING, WRITING };
        // The steps the bounds judge it by (m2mclienthandler_connections.cpp):
        // the handshake phase is two of them.
        enum Step { STEP_FIRST_FLIGHT, STEP_HANDSHAKE, STEP_DATAGRAM, STEP_RESPONSE };
        strata_stream stream;
        Phase phase = HANDSHAKE;
        std::string received;         // the bytes so far, at most MAX_DATAGRAM_LENGTH
        DatagramFraming framing;
        std::string response;         // the queued response, written from `written` on
        size_t written = 0;
        std::string operation;        // who queued the response, for its error line
        int result = RESULT_NOTHING_DONE;
        StrataStreamStep step;        // for the bounds
        StrataHostLines lines;        // whether its log lines are written (hostLog)
    };

    int listeningSocket;
    int port;
    bool firstRun;
    bool sslEnabled;
    std::unique_ptr<M2MNeighbour> neighbour;
    std::unique_ptr<M2MScriptRunner> runner;
    std::unique_ptr<M2MClientBrowser> clientBrowser;
    // The client browser that names the neighbour of a resumed start whose
    // row is gone: no session, but rows that the next valid attach or the
    // time-out deletes (see loadResumedSession).
    std::unique_ptr<M2MClientBrowser> goneNeighboursBrowser;
    SSL_CTX* sslServerContext;
    SSL_CTX* sslClientContext;
    SSL* sslClientSession;
    std::string sourceUID;
    long creationTimestamp;
    bool attachArrived;
    // A resumed start whose stored session could not be read in the
    // database: it is read again before each request and push.
    bool resumePending;
    // The last read of the recorded neighbour's row: 0, 13 when it failed in
    // the database (the object then holds what an earlier read gave, or the
    // defaults), 16 when the row is gone.  A step that writes the row back
    // whole (an attach, a plain detach) is refused after a 13.
    int neighbourRead;

    // The accepted connections in the order they came (see
    // m2mclienthandler_connections.cpp for the bounds), the one whose
    // datagram is being handled, and the outgoing connection of a push.
    std::vector<std::unique_ptr<PeerConnection>> connections;
    PeerConnection* serving;
    StrataStreamBounds bounds;
    // The lines that each accepted connection's steps write, one connection
    // of an address a minute (libstrata/hostlog.h).
    StrataHostLog hostLog;
    // While connections wait for a place: when one may be made for them
    // without any connection moving (StrataStreamBounds::nextChange).
    strata_deadline nextBoundsChange;
    StrataAcceptPause acceptPause;
    gtwhandlernamespace::GtwHandler* gatewayHandler;
    int outgoingDescriptor;
    strata_deadline outgoingDeadline;
    int lastConnectionResult;
    bool sessionCleared;
    int clearAllResult;

    // State (m2mclienthandler.cpp).
    bool holdsRunner() const { return runner && runner->getID() >= 0; }
    void startSession();
    // The stored session of the resumed neighbour: its row, its client
    // browser with user and token, and its registrations switched on.  0,
    // also when there is none; 13 when a read or the switch failed in the
    // database, and nothing is taken then.  A neighbour whose row is gone
    // leaves the runner without a session, waiting for a valid attach.
    int loadResumedSession();
    // True unless the resumed session could not be read at the start and
    // still cannot be read now.
    bool resumedSessionIsReady();
    // Deletes the kept client browser of a gone neighbour with its relations:
    // true when none is held any more; one whose delete failed stays held.
    bool deleteGoneNeighboursBrowser();
    void releaseSession(SSL*& session);

    // Connections (m2mclienthandler_connections.cpp).
    PeerConnection* connectionOf(int descriptor) const;
    // The dotted address an accepted connection came from ("" for another
    // descriptor).
    std::string connectionAddress(int descriptor) const;
    void acceptWaitingConnections();
    // Watches the listening socket again once its pause is over, or at once
    // after a connection ended.
    void resumeAccepting(bool connectionEnded);
    // Closes and places connections until the table keeps its bounds and
    // no place can be had for one that waits (see the bounds of the table).
    void keepWithinBounds();
    // The address the recorded neighbour attaches and sends from, "" while
    // none is recorded.
    std::string sparedAddress() const;
    // The log that decides a connection's lines, for a scope around its
    // steps: none for the recorded neighbour's address, whose lines are all
    // written, as the rest of its session's are.
    StrataHostLog* hostLogFor(const PeerConnection* connection);
    // A waiting connection takes its place: its first step begins, and the
    // gateway handler watches it.  False when no slot of the gateway
    // handler was left for it: it was ended (see endConnection).
    bool placeConnection(PeerConnection* connection);
    // Steps every connection, handling each datagram that becomes whole: the
    // result of the last connection that ended, or 39 at once after a
    // clear-all.
    int stepConnections();
    // One step of a connection; true when it ended (see endConnection).
    bool stepConnection(PeerConnection* connection);
    void readWhatArrived(PeerConnection* connection, bool* ended);
    void writeWhatIsTaken(PeerConnection* connection);
    // Closes a connection and takes it out of the gateway handler; its
    // result becomes the last connection result.  It stays in the table,
    // closed, until the pass that ended it drops it once the scope that
    // names its lines has closed: what the end writes is the connection's,
    // and no scope outlives the lines it points at.
    void endConnection(PeerConnection* connection);
    // Closes the connection's stream and takes it out of the gateway
    // handler, nothing more.
    void closeConnection(PeerConnection* connection);
    // Frees the connection at that position of the table, which must be
    // closed; the next one takes its position.
    void dropConnection(size_t position);
    // True when it ended (see endConnection); false when a response was
    // queued with a deadline of its own.
    bool endExpiredConnection(PeerConnection* connection);
    void updateWait();
    void watchWritable(PeerConnection* connection);
    // Writes what is left of the response before the runner ends, within
    // the connection's deadline.
    void flushResponse(PeerConnection* connection);
    bool writeDatagram(const char* operation, json_t* datagram, int descriptor);
    // Writes a response and releases it: the result, or 6 when it was not
    // written whole.
    int respond(const char* operation, json_t* datagram, int descriptor, int result);

    // Dispatch (m2mclienthandler_dispatch.cpp): the neighbour's row as it is
    // now; one connection's datagram, or the failure of its read, handled
    // and answered; a request decoded from the text and handed to its
    // handler.
    void refreshNeighbour();
    int serveDatagram(PeerConnection* connection, int readResult);
    template <class Request>
    int serveRequest(const m2mdatagramfields::Decoded& decoded, int (M2MClientHandler::*handle)(Request*, int),
                     int descriptor)
    {
        Request request(decoded);
        return (this->*handle)(&request, descriptor);
    }

    // Attach and detach (m2mclienthandler_attach.cpp).
    bool findClientBrowserByAddress(M2MClientBrowser* candidate, long neighbourID, bool* databaseFailed);
    int recordValidAttach(M2MNeighbour& candidate, const M2MNeighbour* storedNeighbour, M2MClientBrowser& browser,
                          const M2MClientBrowser& storedBrowser, M2MTakeBack& takeBack);
    int sendAttachResponse(M2MAttachRequestDatagram* request, int result, int descriptor);
    int detachForAWhile();

    // Session requests (m2mclienthandler_requests.cpp).
    bool sessionIsRecorded() const;
    bool passesSessionCheck(const std::string& token) const;
    void logSessionCheckFailure(const char* operation) const;
    std::string sessionToken(bool checked) const;

    // Outgoing requests (m2mclienthandler_core.cpp).
    int sendRequest(const char* operation, json_t* datagram);
};

#endif
