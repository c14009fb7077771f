// The select loop of peerlink and peerhub: the commands endpoint on which the
// core service calls the program, and up to 20 gateways, each a descriptor
// with a callback object.
//
// Wire format of the commands endpoint: the Ordan line protocol (see
// libstrata/Ordanutil.h), in the plain framing or behind a
// "LengthRequestIs: " line; the answer is always in the plain framing.
//
// The endpoint listens on every interface, so any host can leave a
// connection in its queue.  When the accept of it fails for want of
// descriptors or kernel memory (StrataAcceptPause), the endpoint rests:
// it is not watched until a gateway is removed (its owner let a descriptor
// go) or a second has passed, and that is logged once a minute.
#ifndef LIBPORTAL_GTWHANDLER_H
#define LIBPORTAL_GTWHANDLER_H

#include <sys/select.h>

#include <string>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/streambounds.h"

#include "libportal/callfromcoreparameters.h"
#include "libportal/gtwlistelement.h"

// The framework's version text of this program's build (libportal/version.cpp).
namespace libportal_defs {
extern const char* const version;
}

namespace gtwhandlernamespace {
class GtwHandler;
}

namespace gtwbasenamespace {

// The callback interface of a gateway.  The slot order of the two operations
// is fixed; there is deliberately no virtual destructor, because gateways are
// always deleted through their own type.
class GtwBaseClass {
public:
    // Called for every registered gateway, in registration order, after the
    // core service made a "SERVICE_RUNONELEMENT" call.  The parameters belong
    // to the handler; a gateway that keeps them takes a clone.
    virtual int didReceiveCallFromCore(
        gtwhandlernamespace::GtwHandler* handler,
        callfromcoreparametersnamespace::CallFromCoreParameters* parameters) = 0;

    // Called for the first registered gateway whose descriptor is readable;
    // the gateway does all the reading (and accepting) itself.
    virtual int didReceiveCustomGatewayData(gtwhandlernamespace::GtwHandler* handler,
                                            int descriptor) = 0;
};

}  // namespace gtwbasenamespace

namespace gtwhandlernamespace {

// The process's signal handlers, installed by GtwHandler::initialize.
void gtwHandlerSigsegvHandler(int signalNumber);
void gtwHandlerSigabrtHandler(int signalNumber);
void gtwHandlerSigpipeHandler(int signalNumber);
void gtwHandlerSigchldHandler(int signalNumber);
void gtwHandlerSigtermHandler(int signalNumber);

class GtwHandler {
public:
    static constexpr int MAX_GATEWAYS = 20;

    // TCP endpoint on a port that the system chooses at initialize.
    GtwHandler(int argc, char** argv);
    // TCP endpoint on the given port (0: chosen by the system).
    GtwHandler(int port, int argc, char** argv);
    // Unix-domain endpoint at the given path.
    GtwHandler(const char* path, int argc, char** argv);
    ~GtwHandler();

    GtwHandler(const GtwHandler&) = delete;
    GtwHandler& operator=(const GtwHandler&) = delete;

    // Installs the signal handlers and opens the commands endpoint: 0 or -1.
    int initialize();

    // 0, or 30 when 20 gateways are registered already.
    int addGateway(int descriptor, gtwbasenamespace::GtwBaseClass* gateway);
    // Always 16; removes the first registration of the descriptor, if any.
    int removeGateway(int descriptor);
    // What the wait of run watches a registered descriptor for: reading
    // (the default at addGateway), writing, both or neither.  A gateway that
    // serves several connections side by side watches each for what it
    // waits for: a response waiting for its peer to read is watched for
    // writing only, so that a peer that goes on sending cannot wake the loop
    // again and again.  The gateway is served for either event; removing it
    // ends what was asked.
    void watchGateway(int descriptor, bool readable, bool writable);
    void refreshMaxFd();
    // Rebuilds the descriptor set that the wait of run overwrites; 0.
    int cleanup();

    // One pass of the loop: one wait, at most one core call, at most one
    // gateway.  An accept of the commands endpoint that fails gives -1, but
    // one that fails again while the endpoint rests and within a minute of
    // the last that was logged gives 0: a main loop that logs every failed
    // pass (peerhub's) logs it once a minute too.
    int run();

    // Reads one core call from a connected descriptor in either framing and
    // parses it, as run does, without answering it or handing it on: 0 with
    // the function and the 64 parameter slots, or -1 with the last error
    // set.  The endpoint's reader can so be driven from a socket pair.
    int receiveCoreCall(int connection, std::string* function, std::vector<std::string>* slots);

    char* getLastError();
    void setLastError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int getLocalPortWithCore();
    void setSelectTimeout(unsigned int seconds, unsigned int microseconds);
    int getGatewayCallbacksTimeout();
    static const char* getVersion();

    // Read-only views of the handler's state.
    int getGatewayCount() const { return gatewayCount; }
    // The registration in the given slot, or NULL for a free or invalid slot.
    gtwlistelementnamespace::GtwListElement* getGatewayAt(int slot) const;
    int getLastEventKind() const { return lastEventKind; }
    int getCommandsFd() const { return commandsFd; }

private:
    char* lastError;
    char* commandsEndpointPath;
    int gatewayCallbacksTimeout;
    fd_set readSet;
    fd_set writeSet;      // the registered descriptors watched for writing; the wait overwrites it
    fd_set readMuted;     // registered descriptors not watched for reading
    fd_set writeWanted;   // registered descriptors watched for writing
    int maxFd;
    int localPortWithCore;
    int commandsFd;
    unsigned int selectTimeoutUsec;
    unsigned int selectTimeoutSec;
    gtwlistelementnamespace::GtwListElement** gatewayList;
    int gatewayCount;
    int lastEventKind;
    StrataAcceptPause commandsPause;  // the rest of the commands endpoint

    void construct(int port, const char* path);
    int installSignalHandlers();
    int readCoreCall(int connection, std::string* request, strata_deadline deadline);
    int serveCoreCall(int passResult, bool* refused);
    int serveGateway(int passResult);
};

}  // namespace gtwhandlernamespace

#endif
