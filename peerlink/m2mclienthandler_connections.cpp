// The connection wrappers of the session handler: every peer connection is
// accepted, read, written, opened and closed here, plain or over TLS, and
// every one of these steps waits at most until its connection's deadline
// (see m2mclienthandler.h).  The datagram read and the whole write of a
// datagram, which the handlers use, sit on top of them.
#include "peerlink/m2mclienthandler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "peerlink/m2mdatagram.h"

namespace {

// How many bytes at the end of the text begin a UTF-8 character whose
// remaining bytes have not arrived yet (0 when the text ends on a whole one).
size_t incompleteCharacterTail(const std::string& text)
{
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        unsigned char byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;  // a continuation byte: look further back for the lead
        }
        size_t length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

int M2MClientHandler::socketAcceptWrapper(int listeningDescriptor)
{
    // The deadline starts before the accept, so that it bounds the TLS
    // handshake and the read that follow as one.
    accepted.deadline = strata_deadline_after(CONNECTION_MILLISECONDS);
    accepted.descriptor = -1;
    int descriptor = -1;
    if (!sslEnabled) {
        descriptor = accept_socket_timed(listeningDescriptor, accepted.deadline);
    } else {
        SSL* session = nullptr;
        descriptor = accept_SSLsocket_timed(listeningDescriptor, sslServerContext, &session, accepted.deadline);
        int saved = errno;
        setSSLServerSession(session);
        errno = saved;
    }
    accepted.descriptor = descriptor;
    return descriptor;
}

int M2MClientHandler::socketReadWrapper(int descriptor, void* buffer, int length)
{
    SSL* session = nullptr;
    if (sslEnabled) {
        session = sessionOf(descriptor);
        if (session == nullptr) {
            error("m2mclienthandler->socketReadWrapper SSL enabled, but there is no SSL session for file "
                  "descriptor <%d>",
                  descriptor);
            return 0;
        }
    }
    return read_socket_timed(descriptor, session, buffer, length, deadlineOf(descriptor));
}

// The whole text goes out, a short write being continued, or the write has
// failed: a peer must never receive a response cut short as if it were whole.
int M2MClientHandler::socketWriteWrapper(int descriptor, void* buffer, int length)
{
    SSL* session = nullptr;
    if (sslEnabled) {
        session = sessionOf(descriptor);
        if (session == nullptr) {
            error("m2mclienthandler->socketWriteWrapper SSL enabled, but there is no SSL session for file "
                  "descriptor <%d>",
                  descriptor);
            return 0;
        }
    }
    return write_socket_timed(descriptor, session, buffer, length, deadlineOf(descriptor));
}

int M2MClientHandler::socketConnectWrapper(std::string address, int port)
{
    // The whole outgoing exchange, handshake and write included, has one
    // deadline; the connect alone may take only part of it.
    outgoing.deadline = strata_deadline_after(CONNECTION_MILLISECONDS);
    outgoing.descriptor = -1;
    strata_deadline connectDeadline =
        strata_deadline_min(strata_deadline_after(CONNECT_MILLISECONDS), outgoing.deadline);
    int descriptor = -1;
    if (!sslEnabled) {
        descriptor = make_internettcpclient_socket_timed(address.c_str(), port, connectDeadline);
    } else {
        SSL* session = nullptr;
        descriptor = make_internettcpclient_SSLsocket_timed(sslClientContext, address.c_str(), port, &session,
                                                            connectDeadline, outgoing.deadline);
        int saved = errno;
        setSSLClientSession(session);
        errno = saved;
    }
    outgoing.descriptor = descriptor;
    return descriptor;
}

void M2MClientHandler::socketCloseWrapper(int descriptor)
{
    if (sslEnabled) {
        if (sslServerSession != nullptr && SSL_get_fd(sslServerSession) == descriptor) {
            releaseSession(sslServerSession);
        } else if (sslClientSession != nullptr && SSL_get_fd(sslClientSession) == descriptor) {
            releaseSession(sslClientSession);
        } else {
            error("m2mclienthandler->socketCloseWrapper SSL enabled, but there is no SSL session for file "
                  "descriptor <%d>",
                  descriptor);
        }
    }
    shutdown(descriptor, SHUT_RDWR);
    close(descriptor);
    for (PeerConnection* connection : {&accepted, &outgoing}) {
        if (connection->descriptor == descriptor) {
            *connection = PeerConnection();
        }
    }
}

SSL* M2MClientHandler::sessionOf(int descriptor) const
{
    if (sslServerSession != nullptr && SSL_get_fd(sslServerSession) == descriptor) {
        return sslServerSession;
    }
    if (sslClientSession != nullptr && SSL_get_fd(sslClientSession) == descriptor) {
        return sslClientSession;
    }
    return nullptr;
}

// A descriptor that is not one of the two connections is still bounded: it
// gets a deadline of a whole connection from now.
strata_deadline M2MClientHandler::deadlineOf(int descriptor) const
{
    if (descriptor >= 0 && descriptor == accepted.descriptor) {
        return accepted.deadline;
    }
    if (descriptor >= 0 && descriptor == outgoing.descriptor) {
        return outgoing.deadline;
    }
    return strata_deadline_after(CONNECTION_MILLISECONDS);
}

// TCP and TLS deliver a datagram in pieces of their own choosing (one TLS
// read returns at most one record of 16 KiB): one read alone would hand on
// the first piece of a longer datagram as junk.  Reading stops at the first
// of: the text is whole, it cannot become whole, a zero byte, the end of the
// stream or a failed read, a full buffer, the deadline.
int M2MClientHandler::receiveDatagram(int descriptor, char* buffer)
{
    std::memset(buffer, 0, DATAGRAM_BUFFER_SIZE);
    int received = 0;
    for (;;) {
        int count = socketReadWrapper(descriptor, buffer + received, MAX_DATAGRAM_LENGTH - received);
        if (count <= 0) {
            return received > 0 ? received : count;
        }
        bool zeroByte = std::memchr(buffer + received, 0, static_cast<size_t>(count)) != nullptr;
        received += count;
        if (zeroByte || received >= MAX_DATAGRAM_LENGTH || !datagramNeedsMoreBytes(std::string(buffer))) {
            return received;
        }
    }
}

// jansson reports where a load failed; a failure before the end of the text
// lies in bytes already received, which no further byte can change.  A text
// that ends inside a UTF-8 character fails at that character's first byte,
// which the rest of the character can still mend.
bool M2MClientHandler::datagramNeedsMoreBytes(const std::string& text)
{
    json_error_t loadError;
    json_t* loaded = json_loads(text.c_str(), 0, &loadError);
    if (loaded != nullptr) {
        json_decref(loaded);
        return false;
    }
    size_t mendableFrom = text.size() - incompleteCharacterTail(text);
    return loadError.position >= 0 && static_cast<size_t>(loadError.position) >= mendableFrom;
}

// Every datagram that the handler sends goes out here: serialised compactly,
// logged in its printable form only, written whole.  A response gets a
// deadline of its own for the write, since the work between the read and the
// write is the runner's and must not eat into what the peer is given.
bool M2MClientHandler::writeDatagram(const char* operation, json_t* datagram, int descriptor)
{
    char* dumped = datagram != nullptr ? json_dumps(datagram, M2MDatagram::DUMP_FLAGS) : nullptr;
    std::string text = dumped != nullptr ? dumped : "";
    std::free(dumped);
    std::string printable = M2MDatagram::printableText(text);
    logged_info("m2mclienthandler->%s sending JSON response <%s> to file descriptor <%d>", operation,
                printable.c_str(), descriptor);
    if (descriptor >= 0 && descriptor == accepted.descriptor) {
        accepted.deadline = strata_deadline_after(CONNECTION_MILLISECONDS);
    }
    int written = -1;
    errno = 0;
    if (!text.empty()) {
        written = socketWriteWrapper(descriptor, &text[0], static_cast<int>(text.size()));
    }
    if (written != static_cast<int>(text.size()) || text.empty()) {
        int saved = errno;
        error("m2mclienthandler->%s error sending json <%s> to socket <%d> with error: %s", operation,
              printable.c_str(), descriptor, text.empty() ? "the datagram could not be encoded" : std::strerror(saved));
        return false;
    }
    return true;
}

int M2MClientHandler::respond(const char* operation, json_t* datagram, int descriptor, int result)
{
    if (!writeDatagram(operation, datagram, descriptor)) {
        result = RESULT_CONNECTION_FAILED;
    }
    json_decref(datagram);
    return result;
}
