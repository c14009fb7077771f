// M2MAttachHandler: for one accepted search request, the free port chosen by
// the system and closed again, the runner record of the peerlink that will
// listen on it, and the core service asked to run that record.
#include "peerhub/m2mattachhandler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libstrata/Cstylecode.h"
#include "m2mobjects/m2mscriptrunner.h"

// Obtains a free port by opening a listening socket, then passes the port number to a peerlink
// process through a stored runner. The members start as null and -1 because both calls in the
// constructor first release what is already held. createAndRunNewRunner then closes the socket,
// inserts the runner's row and asks for it to be run, in that order.
M2MAttachHandler::M2MAttachHandler(M2MSearchRequest* request)
    : searchRequest(nullptr), listenForAttachOnPort(-1), listenForAttachSocket(-1) {
    makeListenForAttachSocket();
    setSearchRequest(request);
}

M2MAttachHandler::~M2MAttachHandler() {
    delete searchRequest;
    searchRequest = nullptr;
    closeListenForAttachSocket();
    listenForAttachOnPort = -1;
}

// Setting the descriptor to -1 makes a second call harmless: the destructor runs this again after
// createAndRunNewRunner, when the old number may already belong to another open file. The port is
// left alone because the runner still needs it.
void M2MAttachHandler::closeListenForAttachSocket() {
    if (listenForAttachSocket >= 0) {
        shutdown(listenForAttachSocket, SHUT_RDWR);
        close(listenForAttachSocket);
    }
    listenForAttachSocket = -1;
}

void M2MAttachHandler::makeListenForAttachSocket() {
    if (listenForAttachSocket >= 0) {
        closeListenForAttachSocket();
        listenForAttachOnPort = -1;
    }
    int port = -1;
    const int descriptor = make_internet_socket_randomport(&port, LISTEN_BACKLOG);
    if (descriptor < 0) {
        error("m2mattachrequest->makeListenForAttachSocket error creating new socket listening for attach requests!");
        return;
    }
    listenForAttachSocket = descriptor;
    listenForAttachOnPort = port;
}

int M2MAttachHandler::createAndRunNewRunner(bool ssl, std::string sessionID) {
    // The descriptor number goes into the command line, although peerlink
    // does not use it; the socket itself must be closed so that peerlink can
    // bind the port.
    const int closedSocket = listenForAttachSocket;
    closeListenForAttachSocket();

    // With descriptor 7, port 40123 and ssl false the command is "/usr/local/bin/peerlink
    // --first-run --noSSL --fd 7 --listen-for-attach-on-port 40123".
    M2MScriptRunner runner(true, closedSocket, listenForAttachOnPort, ssl);
    // The insert must come first, since run refuses a runner that is not stored with 16.
    int result = runner.insertOnDB();
    if (result != 0) {
        error("m2mattachhandler->createAndRunNewRunner error on creation of the new runner");
        return result;
    }
    return runner.run(sessionID, "PEERHUB");
}

M2MSearchRequest* M2MAttachHandler::getSearchRequest() { return searchRequest; }

// The handler owns the copy it makes, and the caller keeps its own request. Null just drops the
// stored one.
void M2MAttachHandler::setSearchRequest(M2MSearchRequest* request) {
    delete searchRequest;
    searchRequest = request != nullptr ? request->copy() : nullptr;
}

int M2MAttachHandler::getListenForAttachOnPort() const { return listenForAttachOnPort; }
// Changes only the number written into the runner's command line; an open socket stays bound to
// its own port.
void M2MAttachHandler::setListenForAttachOnPort(int port) { listenForAttachOnPort = port; }
int M2MAttachHandler::getListenForAttachSocket() const { return listenForAttachSocket; }

int M2MAttachHandler::didReceiveCallFromCore(
    gtwhandlernamespace::GtwHandler* /*handler*/,
    callfromcoreparametersnamespace::CallFromCoreParameters* parameters) {
    if (parameters != nullptr) {
        logged_info("m2mattachhandler->didReceiveCallFromCore %ld, %s, %s, %s, %s, %s",
                    parameters->objectID, parameters->param1.c_str(), parameters->param2.c_str(),
                    parameters->param3.c_str(), parameters->param4.c_str(), parameters->param5.c_str());
    }
    return 0;
}

int M2MAttachHandler::didReceiveCustomGatewayData(gtwhandlernamespace::GtwHandler* handler,
                                                  int descriptor) {
    // The test for a negative descriptor matters once the socket is closed: the member is then -1,
    // and a call with -1 would otherwise match.
    if (descriptor != listenForAttachSocket || descriptor < 0) {
        verbose_info("m2mattachhandler->didReceiveCustomGatewayData arrived request for differend file descriptor... skip!");
        return 3;
    }
    // The connection is accepted only to take it off the queue; it is closed without any data
    // being read or sent.
    const int connection = accept(descriptor, nullptr, nullptr);
    if (connection < 0) {
        error("m2mattachhandler->didReceiveCustomGatewayData accept failed with error '%s', continuing for the next request",
              std::strerror(errno));
    } else {
        close(connection);
    }
    if (handler != nullptr) {
        handler->removeGateway(descriptor);
    }
    return 10;
}
