// M2MSearchHandler: the datagrams read from the discovery group, each search
// request decoded and, within the runner budget, served by an attach handler
// and answered with a search response sent to the group.
#include "peerhub/m2msearchhandler.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"
#include "m2mcommon/M2Mutil.h"
#include "peerhub/m2mattachhandler.h"
#include "peerhub/m2msearchresponse.h"
#include "peerhub/peerhubversion.h"

const char* const M2MSearchHandler::RESPONSE_SOFTWARE_VERSION = PEERHUB_VERSION;
const char* const M2MSearchHandler::RUNNER_SESSION_ID = "586";

namespace {

// The bytes in hexadecimal for a debug line; the conversion takes at most 255
// bytes, so the length is given modulo 256.
std::string hexOf(const unsigned char* bytes, int length) {
    char* text = convert_bytearraytohexstring(static_cast<unsigned char>(length % 256), bytes);
    std::string hex = text != nullptr ? text : "";
    xfree(text);
    return hex;
}

}  // namespace

M2MSearchHandler::M2MSearchHandler() : multicastSocketFd(m2m_makelisteningsearchsocket()) {
    if (multicastSocketFd < 0) {
        error("m2msearchhandler->M2MSearchHandler() cannot create multicast socket!");
    }
}

M2MSearchHandler::~M2MSearchHandler() {
    if (multicastSocketFd >= 0) {
        shutdown(multicastSocketFd, SHUT_RDWR);
        close(multicastSocketFd);
    }
}

int M2MSearchHandler::getMulticastSocketFd() const { return multicastSocketFd; }

int M2MSearchHandler::didReceiveCallFromCore(
    gtwhandlernamespace::GtwHandler* /*handler*/,
    callfromcoreparametersnamespace::CallFromCoreParameters* parameters) {
    if (parameters != nullptr) {
        logged_info("m2msearchhandler->didReceiveCallFromCore %ld, %s, %s, %s, %s, %s",
                    parameters->objectID, parameters->param1.c_str(), parameters->param2.c_str(),
                    parameters->param3.c_str(), parameters->param4.c_str(), parameters->param5.c_str());
    }
    return 0;
}

int M2MSearchHandler::didReceiveCustomGatewayData(gtwhandlernamespace::GtwHandler* /*handler*/,
                                                  int descriptor) {
    if (descriptor != multicastSocketFd || descriptor < 0) {
        return RESULT_NOT_SERVED;
    }
    std::vector<unsigned char> buffer(RECEIVE_BUFFER_SIZE, 0);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received = recvfrom(descriptor, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
        error("m2msearchhandler->didReceiveCustomGatewayData recvfrom with error '%s'", std::strerror(errno));
        return RESULT_RECEIVE_FAILED;
    }
    if (received == 0) {
        debug("m2msearchhandler->didReceiveCustomGatewayData error the peer has performed an unexpected shutdown");
        return RESULT_EMPTY_RECEIVE;
    }
    const int length = static_cast<int>(received);
    debug("m2msearchhandler->didReceiveCustomGatewayData Received M2M datagram '%s'",
          hexOf(buffer.data(), length).c_str());

    switch (m2m_getsearchdatagramtype(buffer.data(), length)) {
    case M2M_SEARCH_RESPONSE:
        return RESULT_OK;
    case M2M_SEARCH_REQUEST:
        break;
    default:
        error("m2msearchhandler->didReceiveCustomGatewayData unknown multicast datagram received, ignore it");
        return RESULT_NOT_SERVED;
    }

    M2MSearchRequest request(buffer.data(), length, from, fromLength);
    if (request.getProductorTagId() < 0) {
        error("m2msearchhandler->didReceiveCustomGatewayData cannot build Search4Neighbours Request struct from multicast datagram received");
        return RESULT_BAD_REQUEST;
    }
    verbose_info("Search4Neighbours request received onto M2M multicast endpoint <%d>, starting needed operations...",
                 descriptor);
    return serveRequest(&request);
}

int M2MSearchHandler::serveRequest(M2MSearchRequest* request) {
    // The budget is checked before the attach-enable flag is read: while it
    // is spent, a flood of datagrams must not cost a database request each.
    const std::string sender = request->getIPAddress() != nullptr ? request->getIPAddress() : "";
    const M2MRunnerBudget::Clock::time_point now = M2MRunnerBudget::Clock::now();
    if (!runnerBudget.allows(sender, now)) {
        warning("m2msearchhandler->didReceiveCustomGatewayData too many runners started recently, search request from <%s> ignored (at most %d per sender and %d in all within %d seconds)",
                sender.c_str(), M2MRunnerBudget::MAX_RUNNERS_PER_SENDER,
                M2MRunnerBudget::MAX_RUNNERS_IN_ALL, M2MRunnerBudget::WINDOW_SECONDS);
        return RESULT_NOT_SERVED;
    }
    if (!m2m_attachlisteningisenabled(M2M_CONFIGURATION_TABLE, M2M_ATTACH_ENABLE_FLAG, "1")) {
        return RESULT_NOT_SERVED;
    }

    M2MAttachHandler attachHandler(request);
    if (attachHandler.getListenForAttachSocket() < 0) {
        error("m2msearchhandler->didReceiveCustomGatewayData error creating new socket listening for attach from <%s>",
              sender.c_str());
        return RESULT_RECEIVE_FAILED;
    }
    // The start counts against the budget whether or not recording or
    // starting succeeds: a row or a process may exist all the same.
    runnerBudget.record(sender, now);
    // A runner that could not be recorded or started is logged by the attach
    // handler; the remote controller is answered all the same.
    attachHandler.createAndRunNewRunner(request->isSSLEnabled(), RUNNER_SESSION_ID);

    const int result = sendResponse(attachHandler.getListenForAttachOnPort());
    if (result == RESULT_OK) {
        verbose_info("tarnlib Search4Neighbours request operations performed successfully");
    }
    return result;
}

int M2MSearchHandler::sendResponse(int attachPort) {
    M2MSearchResponse response(RESPONSE_PRODUCTOR_TAG_ID, RESPONSE_SOFTWARE_VERSION, attachPort);
    unsigned char* raw = nullptr;
    int length = 0;
    const int composed = response.composeResponse(&raw, &length);
    std::unique_ptr<unsigned char[]> datagram(raw);
    debug("m2msearchhandler->didReceiveCustomGatewayData Sending M2M datagram '%s' (length %d)",
          hexOf(datagram.get(), length).c_str(), length);
    if (composed != M2MSearchResponse::COMPOSE_OK) {
        error("m2msearchhandler->didReceiveCustomGatewayData error on building M2M search response payload");
        return RESULT_SEND_FAILED;
    }

    const int sendingSocket = m2m_makesendingsearchsocket();
    if (sendingSocket <= 0) {
        error("m2msearchhandler->didReceiveCustomGatewayData error creating socket for sending search response");
        // Descriptor 0 is a socket all the same when standard input was
        // closed; it is refused like a failure but must not be left open.
        if (sendingSocket == 0) {
            close(sendingSocket);
        }
        return RESULT_SEND_FAILED;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(static_cast<uint16_t>(m2m_get_defaultdiscoveryport()));
    inet_aton(m2m_get_defaultdiscoveryip(), &group.sin_addr);
    int result = RESULT_OK;
    if (sendto(sendingSocket, datagram.get(), static_cast<size_t>(length), 0,
               reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
        error("m2msearchhandler->didReceiveCustomGatewayData sendto failed with error '%s'", std::strerror(errno));
        result = RESULT_SEND_FAILED;
    }
    shutdown(sendingSocket, SHUT_RDWR);
    close(sendingSocket);
    return result;
}
