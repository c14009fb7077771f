// M2MSearchHandler: the one gateway of peerhub.  It owns the socket on the
// discovery multicast group (239.192.39.238, UDP 45222) and serves each
// datagram that arrives there:
//
//   1. receive it and type it by its first two bytes and its length;
//   2. a search response of another controller is ignored; anything else that
//      is not a search request is refused;
//   3. decode the request (length, CRC, payload length);
//   4. check the runner budget (see m2mrunnerbudget.h); spent: nothing more,
//      not even a database request;
//   5. read the attach-enable flag (ORVL_M2M_CONFIGURATION,
//      ORVL_M2M_ATTACH_ENABLE_FLAG = "1"); disabled: nothing more;
//   6. have a free attach port chosen, record a peerlink runner for it and ask
//      the core service to run it (M2MAttachHandler);
//   7. multicast the search response announcing the port to the group (not to
//      the sender), also when step 6 failed to record or start the runner.
//
// Result codes of didReceiveCustomGatewayData (the result of the gateway
// handler's run, which the main loop logs when it is not 0):
//   0  a response was sent, or the datagram was a search response (ignored)
//   3  receiving failed, or no listening socket for the attach could be made
//   4  a datagram typed as a request failed its checks
//   6  the receive returned no bytes
//   8  composing the response, making the sending socket or sending failed
//   10 not the multicast socket; a datagram of no known kind; attaching
//      disabled; the runner budget is spent
#ifndef PEERHUB_M2MSEARCHHANDLER_H
#define PEERHUB_M2MSEARCHHANDLER_H

#include <list>

#include "libportal/gtwhandler.h"
#include "peerhub/m2mrunnerbudget.h"
#include "peerhub/m2msearchrequest.h"

class M2MSearchHandler final : public gtwbasenamespace::GtwBaseClass {
public:
    // The values of every response that peerhub sends.
    static constexpr int RESPONSE_PRODUCTOR_TAG_ID = 7;
    static const char* const RESPONSE_SOFTWARE_VERSION;
    // The session ID with which peerhub asks the core service to run a runner.
    static const char* const RUNNER_SESSION_ID;
    static constexpr int RECEIVE_BUFFER_SIZE = 65536;

    enum {
        RESULT_OK = 0,
        RESULT_RECEIVE_FAILED = 3,
        RESULT_BAD_REQUEST = 4,
        RESULT_EMPTY_RECEIVE = 6,
        RESULT_SEND_FAILED = 8,
        RESULT_NOT_SERVED = 10
    };

    // Opens the multicast socket; on failure the descriptor stays negative.
    M2MSearchHandler();
    ~M2MSearchHandler();

    M2MSearchHandler(const M2MSearchHandler&) = delete;
    M2MSearchHandler& operator=(const M2MSearchHandler&) = delete;

    int getMulticastSocketFd() const;

    // The core service's calls have no effect in peerhub.
    int didReceiveCallFromCore(gtwhandlernamespace::GtwHandler* handler,
                               callfromcoreparametersnamespace::CallFromCoreParameters* parameters) override;
    // Handles one datagram of the multicast socket.
    int didReceiveCustomGatewayData(gtwhandlernamespace::GtwHandler* handler, int descriptor) override;

private:
    int multicastSocketFd;
    // Kept for the record layout; nothing is ever stored in it.
    std::list<M2MSearchRequest> searchRequests;
    M2MRunnerBudget runnerBudget;

    int serveRequest(M2MSearchRequest* request);
    int sendResponse(int attachPort);
};

#endif
