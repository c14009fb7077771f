// The session handler's state: its construction from the command line, the
// session it starts or resumes, its accessors, the deletion of the session's
// records and the message IDs of its outgoing requests.
#include "peerlink/m2mclienthandler.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libstrata/memory.h"

const char* const M2MClientHandler::SERVER_CERTIFICATE_PATH = "/web/key/m2mserver.pem";
const char* const M2MClientHandler::SERVER_KEY_PATH = "/web/key/m2mserver.key";

namespace {

// A number of the command line as strtol reads it in base 10, kept within int.
int decimalArgument(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

}  // namespace

M2MClientHandler::M2MClientHandler(int argc, char** argv)
    : listeningSocket(-1),
      port(-1),
      firstRun(false),
      sslEnabled(true),
      sslServerContext(nullptr),
      sslClientContext(nullptr),
      sslClientSession(nullptr),
      creationTimestamp(0),
      attachArrived(false),
      resumePending(false),
      neighbourRead(RESULT_OK),
      serving(nullptr),
      bounds(MAX_CONNECTIONS, MAX_CONNECTIONS_PER_ADDRESS, MAX_WAITING_CONNECTIONS),
      hostLog("m2mclienthandler->didReceiveCustomGatewayData"),
      nextBoundsChange(STRATA_NO_DEADLINE),
      gatewayHandler(nullptr),
      outgoingDescriptor(-1),
      outgoingDeadline(STRATA_NO_DEADLINE),
      lastConnectionResult(RESULT_NOTHING_DONE),
      sessionCleared(false),
      clearAllResult(0)
{
    char* mac = nullptr;
    if (getlocalmac(&mac) == 0 && mac != nullptr) {
        sourceUID = mac;
    }
    xfree(mac);

    searchParametersFromArgument(argc, argv);
    listeningSocket = make_internet_socket(port, LISTEN_BACKLOG);
    // Every callback accepts what waits: the accept that finds none must say
    // so rather than wait.  The accept of a connection waits in the kernel
    // until its first bytes are there (see the bounds of the connection
    // table in m2mclienthandler_connections.cpp); without it the table still
    // keeps its bounds.
    if (listeningSocket >= 0) {
        fcntl(listeningSocket, F_SETFL, fcntl(listeningSocket, F_GETFL) | O_NONBLOCK);
        if (strata_defer_accept(listeningSocket) != 0) {
            warning("m2mclienthandler->M2MClientHandler cannot defer the accept of silent connections: %s",
                    std::strerror(errno));
        }
    }
    startSession();

    if (sslEnabled) {
        sslServerContext = init_SSLsocket_server_context(SERVER_CERTIFICATE_PATH, SERVER_KEY_PATH);
        sslClientContext = init_SSLsocket_client_context(SERVER_CERTIFICATE_PATH, SERVER_KEY_PATH);
    }
    creationTimestamp = static_cast<long>(std::time(nullptr));
}

M2MClientHandler::~M2MClientHandler()
{
    // The gateway handler may be gone already: the connections are only
    // closed.
    for (auto& connection : connections) {
        strata_stream_close(&connection->stream);
    }
    connections.clear();
    serving = nullptr;
    if (listeningSocket >= 0) {
        shutdown(listeningSocket, SHUT_RDWR);
        close(listeningSocket);
        listeningSocket = -1;
    }
    setSSLServerContext(nullptr);
    setSSLClientContext(nullptr);
    releaseSession(sslClientSession);
    neighbour.reset();
    runner.reset();
    clientBrowser.reset();
}

void M2MClientHandler::searchParametersFromArgument(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        bool hasValue = i + 1 < argc;
        if (std::strcmp(argument, "--first-run") == 0) {
            firstRun = true;
        } else if (std::strcmp(argument, "--noSSL") == 0) {
            sslEnabled = false;
        } else if (std::strcmp(argument, "--listen-for-attach-on-port") == 0) {
            if (hasValue) {
                port = decimalArgument(argv[++i]);
            }
        } else if (strcasecmp(argument, "--id") == 0) {
            if (hasValue) {
                setRunner(decimalArgument(argv[++i]));
            }
        }
    }
}

// A first run starts without a neighbour and takes "--first-run" out of its
// stored command line, so that a later start of the same record resumes.  A
// resumed run takes the neighbour that its runner names, and that
// neighbour's client browser when there is one; it counts as attached while
// that neighbour's row exists (see loadResumedSession).
//
// A database that fails while the resumed session is read must not turn the
// session into none for the runner's life: every request would then be
// refused as if its token were wrong, and every action as unregistered.  So
// the read is made again before each request and push, which are answered
// 13 while it fails.  Nor may the start write what it could not read: the
// neighbour's row, into which the start writes the session's TLS flag, is
// written back only once it was read whole, never from the defaults a
// failed read leaves.
void M2MClientHandler::startSession()
{
    // Without a stored runner there is nothing to take the session from;
    // main ends such a runner right after building the handler.
    if (firstRun || !holdsRunner()) {
        if (firstRun && holdsRunner()) {
            runner->removeFirstRunParameter();
        }
        neighbour.reset(new M2MNeighbour());
        attachArrived = false;
        return;
    }
    std::string neighbourID = runner->getOption("neighbour_id");
    if (neighbourID.empty()) {
        neighbour.reset(new M2MNeighbour());
        attachArrived = false;
        return;
    }
    long id = std::strtol(neighbourID.c_str(), nullptr, 10);
    neighbour.reset(new M2MNeighbour());
    neighbour->setID(id);
    attachArrived = true;
    if (loadResumedSession() != RESULT_OK) {
        resumePending = true;
        error("m2mclienthandler->startSession error: the stored session of neighbour <%ld> could not be read, it "
              "is read again at the next request",
              id);
    }
}

// A runner whose record names a neighbour whose row is gone (a clear-all
// that could not delete the runner's row, a neighbour deleted in the web
// interface) holds no session: counted as attached, it would wait for ever
// on its port for a neighbour that no longer exists, and refuse every other
// attach.  It waits for a valid attach as a first run does, and keeps the
// client browser that still names the neighbour, which no attach takes over:
// the attach of a new neighbour deletes it (see handleAttachRequest), or the
// time-out does, with the runner's rows.
int M2MClientHandler::loadResumedSession()
{
    neighbourRead = neighbour->fillFromDB();
    if (neighbourRead == RESULT_DATABASE_FAILURE) {
        return RESULT_DATABASE_FAILURE;
    }
    const long neighbourID = neighbour->getID();
    const bool gone = neighbourRead == RESULT_NO_OBJECTS;
    bool databaseFailed = false;
    M2MClientBrowser found;
    const bool stored = found.searchOnDBByNeighbourID(!gone, neighbourID, &databaseFailed);
    if (databaseFailed) {
        return RESULT_DATABASE_FAILURE;
    }
    if (gone) {
        warning("m2mclienthandler->loadResumedSession the neighbour <%ld> that the runner's record names is gone: "
                "no session is resumed, a valid attach is awaited",
                neighbourID);
        neighbour.reset(new M2MNeighbour());
        neighbourRead = RESULT_OK;
        if (stored) {
            goneNeighboursBrowser.reset(new M2MClientBrowser(found));
        }
        attachArrived = false;
        return RESULT_OK;
    }
    // A new process starts with no object registered in its cache; a valid
    // attach registers them again, and so must a resumed start, or every
    // doaction of the resumed session would be refused.
    if (stored && found.setEnableAllRelationsRemotableObjectsOnDB(true) == RESULT_DATABASE_FAILURE) {
        return RESULT_DATABASE_FAILURE;
    }
    if (stored) {
        clientBrowser.reset(new M2MClientBrowser(found));
    }
    // The row as it was read, with the TLS flag of this run; its result
    // changes nothing (the next attach writes the row again).
    neighbour->setUseSSL(sslEnabled);
    neighbour->updateOnDB();
    return RESULT_OK;
}

bool M2MClientHandler::resumedSessionIsReady()
{
    if (!resumePending) {
        return true;
    }
    if (loadResumedSession() != RESULT_OK) {
        error("m2mclienthandler->resumedSessionIsReady error: the stored session of neighbour <%ld> still cannot "
              "be read",
              neighbour ? neighbour->getID() : -1L);
        return false;
    }
    resumePending = false;
    logged_info("m2mclienthandler->resumedSessionIsReady the stored session of neighbour <%ld> is read",
                neighbour ? neighbour->getID() : -1L);
    return true;
}

void M2MClientHandler::setListeningSocket(int descriptor)
{
    if (listeningSocket > 0) {
        shutdown(listeningSocket, SHUT_RDWR);
        close(listeningSocket);
    }
    listeningSocket = descriptor;
}

void M2MClientHandler::setNeighbour(M2MNeighbour* value)
{
    neighbour.reset(value != nullptr ? new M2MNeighbour(value) : nullptr);
}

void M2MClientHandler::setRunner(int id)
{
    runner.reset(id >= 0 ? new M2MScriptRunner(static_cast<long>(id)) : nullptr);
}

void M2MClientHandler::setClientBrowser(M2MClientBrowser* value)
{
    clientBrowser.reset(value != nullptr ? new M2MClientBrowser(value) : nullptr);
}

// The close notify goes out without waiting long: the peer of a session that
// is released may have stopped reading.
void M2MClientHandler::releaseSession(SSL*& session)
{
    if (session == nullptr) {
        return;
    }
    shutdown_SSLsocket_timed(session, strata_deadline_after(0));
    SSL_free(session);
    session = nullptr;
}

void M2MClientHandler::setSSLClientSession(SSL* session)
{
    releaseSession(sslClientSession);
    sslClientSession = session;
}

void M2MClientHandler::setSSLServerContext(SSL_CTX* context)
{
    if (sslServerContext != nullptr) {
        SSL_CTX_free(sslServerContext);
    }
    sslServerContext = context;
}

void M2MClientHandler::setSSLClientContext(SSL_CTX* context)
{
    if (sslClientContext != nullptr) {
        releaseSession(sslClientSession);
        SSL_CTX_free(sslClientContext);
    }
    sslClientContext = context;
}

// Every delete is tried, whatever the one before gave, but two.  The
// neighbour's row goes only when the client browser's delete went through,
// so that a client browser row that stays never names a neighbour that is
// gone.  The runner's row goes only when the browser of a gone neighbour,
// if one is held, went whole: that row names the gone neighbour, and a
// start of it is the only way by which that browser is found again.  The
// result is the client browser's, or 13 when any delete failed in the
// database: a row that stays is no cleared session, and the runner must not
// end as if it were (main ends it with exit code 1 then, and the rows that
// stay are those a later attach of the neighbour finds and takes over, or a
// later start of the runner's record finds and deletes at its time-out).
int M2MClientHandler::deleteFromDB()
{
    bool databaseFailed = !deleteGoneNeighboursBrowser();
    goneNeighboursBrowser.reset();
    if (runner) {
        if (!databaseFailed) {
            databaseFailed = runner->deleteFromDB() == RESULT_DATABASE_FAILURE;
        }
        runner.reset();
    }
    int result = RESULT_OK;
    if (clientBrowser) {
        result = clientBrowser->deleteFromDB();
        clientBrowser.reset();
    }
    if (neighbour) {
        if (result != RESULT_DATABASE_FAILURE) {
            databaseFailed = neighbour->deleteFromDB() == RESULT_DATABASE_FAILURE || databaseFailed;
        }
        neighbour.reset();
    }
    return databaseFailed ? RESULT_DATABASE_FAILURE : result;
}

// The browser of a gone neighbour is deleted in the order that leaves it
// found again should a delete fail part-way: its relations, then the row
// that names the neighbour.  Until it is gone whole it stays held, so that
// the next attach or the time-out deletes what is left.
bool M2MClientHandler::deleteGoneNeighboursBrowser()
{
    if (!goneNeighboursBrowser) {
        return true;
    }
    if (goneNeighboursBrowser->deleteRelationsThenRowFromDB() != RESULT_OK) {
        error("m2mclienthandler->deleteGoneNeighboursBrowser error: the client browser <%ld> of the neighbour "
              "that is gone could not be deleted whole, what is left of it is deleted at the next attach or end",
              goneNeighboursBrowser->getID());
        return false;
    }
    goneNeighboursBrowser.reset();
    return true;
}

// A message ID that a peer could predict would let it answer in our name;
// it comes from the same cryptographic generator as the session token.  The
// form stays that of every runner: eight characters of one code, 0 to 127
// (128 divides 256, so the masked byte is uniform).
std::string M2MClientHandler::generateNewMessageID()
{
    unsigned char random = 0;
    if (RAND_bytes(&random, 1) != 1) {
        ERR_clear_error();
        error("m2mclienthandler->generateNewMessageID error: no random byte available, the message ID is empty");
        random = 0;
    }
    return std::string(8, static_cast<char>(random & 0x7F));
}
