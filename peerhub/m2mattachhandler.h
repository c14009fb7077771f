// M2MAttachHandler: for one accepted search request, has the system choose a
// free TCP port for the remote controller's attach, then records a peerlink
// runner for that port and asks the core service to run it.
//
// The port is found by binding a listening socket to port 0.  That socket is
// closed before the runner is recorded, because peerlink opens its own
// listening socket on the same port; between the two the port is free and
// nothing retries or waits.
//
// The class implements the gateway callback interface, but no attach handler
// is ever registered with the gateway handler: its callbacks are never called.
#ifndef PEERHUB_M2MATTACHHANDLER_H
#define PEERHUB_M2MATTACHHANDLER_H

#include <string>

#include "libportal/gtwhandler.h"
#include "peerhub/m2msearchrequest.h"

class M2MAttachHandler final : public gtwbasenamespace::GtwBaseClass {
public:
    static constexpr int LISTEN_BACKLOG = 64;

    // Opens the listening socket, then keeps a copy of the request.
    explicit M2MAttachHandler(M2MSearchRequest* request);
    ~M2MAttachHandler();

    M2MAttachHandler(const M2MAttachHandler&) = delete;
    M2MAttachHandler& operator=(const M2MAttachHandler&) = delete;

    // (Re)opens the listening socket on a port chosen by the system.
    void makeListenForAttachSocket();
    // Closes the socket (keeping the port), records the runner and asks the
    // core service to run it: 0, or the runner's failure code.
    int createAndRunNewRunner(bool ssl, std::string sessionID);

    M2MSearchRequest* getSearchRequest();
    void setSearchRequest(M2MSearchRequest* request);
    int getListenForAttachOnPort() const;
    void setListenForAttachOnPort(int port);
    // -1 when there is none or it was closed.
    int getListenForAttachSocket() const;

    int didReceiveCallFromCore(gtwhandlernamespace::GtwHandler* handler,
                               callfromcoreparametersnamespace::CallFromCoreParameters* parameters) override;
    int didReceiveCustomGatewayData(gtwhandlernamespace::GtwHandler* handler, int descriptor) override;

private:
    M2MSearchRequest* searchRequest;
    int listenForAttachOnPort;
    int listenForAttachSocket;

    void closeListenForAttachSocket();
};

#endif
