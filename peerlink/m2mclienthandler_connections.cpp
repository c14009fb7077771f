// The connections of the session handler: the table of accepted
// connections that are served side by side, the connection wrappers through
// which every peer connection is accepted, read, written, opened and
// closed, the framing of a datagram, and the whole write of a datagram.
//
// An accepted connection lives in the table from its accept to its close
// and passes through three phases, each stepped without waiting whenever
// the gateway handler calls back (for any of the table's descriptors or the
// listening socket) and once more when its deadline passes:
//
//   HANDSHAKE  the TLS server handshake (skipped without TLS)
//   READING    the datagram, piece by piece, until DatagramFraming says it
//              is whole; it is then handled at once (the dispatch), and its
//              response, if any, queued
//   WRITING    the queued response, as the peer takes it
//
// The descriptor is watched for what its step waits for, reading or
// writing, never both: a peer that sends more while its response waits can
// so not wake the loop for nothing.  Deadlines: 10 s from the accept to the
// end of the datagram; 10 s again from the response's queueing to its last
// byte.  When one passes, expireConnections makes one last step and then
// ends the connection as a timed-out step of that phase would (see
// endExpiredConnection).
//
// Bounds of the table.  It has MAX_CONNECTIONS places, and one source
// address holds at most MAX_CONNECTIONS_PER_ADDRESS connections, placed or
// waiting.  A connection accepted while every place is taken waits,
// unstepped and unwatched by the gateway handler (at most
// MAX_WAITING_CONNECTIONS wait), until StrataStreamBounds gives it a place
// (see streambounds.h): one comes free, or one is made of a connection that
// has had its chance.  The steps of a connection, each with
// StrataStreamBounds::STEP_MILLISECONDS, from the moment it takes its place:
//   first flight  (TLS) until the runner has answered the ClientHello; the
//                 listening socket defers the accept until the peer's first
//                 bytes are there (strata_defer_accept), so a peer's
//                 ClientHello is answered at its first step
//   handshake     (TLS) from that answer until the handshake is done
//   datagram      from the end of the handshake (without TLS, from its
//                 place) until the datagram is whole
//   response      from the response's queueing until its last byte is written
// The place itself has STEP_MILLISECONDS from the moment it was taken, however
// the steps were paced, so that a host that completes each step just in time,
// or sends its datagram just in time and never reads the answer, holds a place
// no longer than one that sends nothing.  A peer that reads its answer loses
// nothing by it: an answer to a peer without a session is mostly short, written
// whole at once, and ends the connection then (one that echoes an unknown
// function may be about 64 KB: for a host that never reads it, the place's
// limit is what bounds it); the recorded neighbour, whose answers may be long,
// is spared (below).  A place is made of a stale connection,
// whatever bytes it trickles, or of one that has not completed its first step
// half a second after it was stepped
// (StrataStreamBounds::WHOLE_FLIGHT_MILLISECONDS: a first flight in several
// pieces is a first flight); a connection that has completed it (a ClientHello
// answered, or without TLS a datagram) is never closed for one that waits
// while it is within its limits, so that a peer is never pushed out by
// arrivals, however fast hosts reopen what is closed or refresh what they
// hold.  Places and waiting places go to addresses in turn: a free place to
// the waiting connection whose address was placed the longest ago, and beyond
// the waiting bound the address placed the most recently loses its newest, so
// that a peer's first connection is never refused for hosts that have had
// their turn.  A waiting connection whose host has gone (strata_stream_gone:
// the kernel is asked for every waiting connection before each round of
// choices, after each accept and each pass of the table) holds no place and no
// waiting place, counts nothing against its address, which keeps the place in
// line of that connection, and is left until its time is up or a place is
// free.  Once the neighbour is recorded, the address it attached from (its
// client browser's) takes the first free place, and a place is made for it of
// another address's connection; its connections are never closed for another
// address's sake.  With the listening socket the placed connections need 17 of
// the gateway handler's 20 slots.  Worst case: 16 placed × (65,535 bytes of
// datagram + a TLS session with its buffers, about 40 KiB) ≈ 1.7 MiB, plus the
// responses queued at that moment, each as long as the handler made it, plus
// 16 waiting and at most 16 more whose host has gone (48 connections in all,
// 49 for the moment between an accept and the choice that follows it), each a
// descriptor and a TLS session not yet started (a few KiB), and the
// bounds' memory of the turns (at most 16,384 addresses, 320 KiB).
//
// Accepting.  One pass of the listening socket accepts at most as many
// connections as the table has places and then steps the table, so that hosts
// that open connections as fast as they are closed can never keep the loop
// accepting; what still waits is taken at the next pass.  When the
// descriptor table is full (EMFILE, ENFILE) or the kernel has no memory for
// a new socket (ENOBUFS, ENOMEM), the listening socket stays readable while
// every accept fails: it is not watched until a connection of the table
// ends or a second has passed (StrataAcceptPause), and the failure is
// logged once a minute.
//
// Log lines.  Every line that a connection's steps write (its handshake,
// its read, the dispatch of its datagram and its response, its expiry, its
// closing by the bounds) is that connection's: a scope around each step
// says so (StrataHostScope), and the lines are written for one connection
// of each source address a minute, with the count of those left out before
// the next (libstrata/hostlog.h).  So a host that sends junk as fast as it
// is answered writes a few lines a minute, not megabytes a second.  The
// recorded neighbour's address is never held back, as its connections are
// never closed for another's sake.  A connection that a step ends is closed
// within that step's scope, so that what its end writes is its own, and
// leaves the table (freeing the lines the scope names) only once the scope
// has closed.
#include "peerlink/m2mclienthandler.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "peerlink/m2mdatagram.h"

namespace {

// The largest piece taken from a connection at one read.
const int READ_PIECE = 16384;
// The gateway handler's own wait when no connection has a deadline.
const int LONGEST_WAIT_MILLISECONDS = 10000;

}  // namespace

// ---- Framing -------------------------------------------------------------------

bool M2MClientHandler::DatagramFraming::feed(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count && state != WHOLE; ++i) {
        const char byte = bytes[i];
        if (byte == '\0') {
            state = WHOLE;  // the text ends at its first zero byte
            break;
        }
        switch (state) {
        case BEFORE_TEXT:
            if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') {
                break;
            }
            // A text that does not open an object or an array can never
            // become one: it is answered as it is.
            state = byte == '{' || byte == '[' ? IN_TEXT : WHOLE;
            depth = 1;
            break;
        case IN_TEXT:
            if (byte == '"') {
                state = IN_STRING;
            } else if (byte == '{' || byte == '[') {
                ++depth;
            } else if ((byte == '}' || byte == ']') && --depth == 0) {
                state = WHOLE;
            }
            break;
        case IN_STRING:
            if (byte == '\\') {
                state = AFTER_ESCAPE;
            } else if (byte == '"') {
                state = IN_TEXT;
            }
            break;
        case AFTER_ESCAPE:
            state = IN_STRING;
            break;
        case WHOLE:
            break;
        }
    }
    return state == WHOLE;
}

// ---- The connection wrappers ---------------------------------------------------

int M2MClientHandler::socketAcceptWrapper(int listeningDescriptor)
{
    strata_stream stream;
    int accepted = strata_stream_accept(listeningDescriptor, sslEnabled ? sslServerContext : nullptr, &stream);
    if (accepted <= 0) {
        if (accepted == 0) {
            errno = EAGAIN;
        }
        return -1;
    }
    // It waits for a place (keepWithinBounds), its deadline running from now.
    std::unique_ptr<PeerConnection> connection(new PeerConnection());
    connection->stream = stream;
    connection->stream.deadline = strata_deadline_after(CONNECTION_MILLISECONDS);
    connection->phase = connection->stream.handshaken ? PeerConnection::READING : PeerConnection::HANDSHAKE;
    connection->stream.waitingFor = POLLIN;
    connection->lines = StrataHostLines(connection->stream.peerAddress);
    const int descriptor = stream.descriptor;
    connections.push_back(std::move(connection));
    return descriptor;
}

bool M2MClientHandler::placeConnection(PeerConnection* connection)
{
    bounds.tookPlace(connection->stream.peerAddress);
    connection->step.begin(connection->stream.handshaken ? PeerConnection::STEP_DATAGRAM
                                                         : PeerConnection::STEP_FIRST_FLIGHT,
                           strata_deadline_after(0));
    const int descriptor = connection->stream.descriptor;
    if (gatewayHandler != nullptr && gatewayHandler->addGateway(descriptor, this) != 0) {
        // The bounds keep the placed connections within the gateway
        // handler's slots; one that finds none is closed rather than left
        // unwatched.
        error("m2mclienthandler->placeConnection no gateway slot left for file descriptor <%d>", descriptor);
        connection->result = RESULT_CONNECTION_FAILED;
        endConnection(connection);
        return false;
    }
    return true;
}

int M2MClientHandler::socketReadWrapper(int descriptor, void* buffer, int length)
{
    PeerConnection* connection = connectionOf(descriptor);
    if (connection != nullptr) {
        return strata_stream_read(&connection->stream, buffer, length);
    }
    if (sslEnabled && !(descriptor == outgoingDescriptor && sslClientSession != nullptr)) {
        error("m2mclienthandler->socketReadWrapper SSL enabled, but there is no SSL session for file "
              "descriptor <%d>",
              descriptor);
        return 0;
    }
    return read_socket_timed(descriptor, descriptor == outgoingDescriptor ? sslClientSession : nullptr, buffer,
                             length, outgoingDeadline);
}

// An accepted connection takes what it can now (see writeWhatIsTaken).  The
// outgoing connection takes the whole text or fails: a peer must never
// receive a request cut short as if it were whole.
int M2MClientHandler::socketWriteWrapper(int descriptor, void* buffer, int length)
{
    PeerConnection* connection = connectionOf(descriptor);
    if (connection != nullptr) {
        return strata_stream_write(&connection->stream, buffer, length);
    }
    SSL* session = nullptr;
    if (sslEnabled) {
        session = descriptor == outgoingDescriptor ? sslClientSession : nullptr;
        if (session == nullptr) {
            error("m2mclienthandler->socketWriteWrapper SSL enabled, but there is no SSL session for file "
                  "descriptor <%d>",
                  descriptor);
            return 0;
        }
    }
    return write_socket_timed(descriptor, session, buffer, length, outgoingDeadline);
}

int M2MClientHandler::socketConnectWrapper(std::string address, int port)
{
    // The whole outgoing exchange, handshake and write included, has one
    // deadline; the connect alone may take only part of it.
    outgoingDeadline = strata_deadline_after(CONNECTION_MILLISECONDS);
    outgoingDescriptor = -1;
    strata_deadline connectDeadline =
        strata_deadline_min(strata_deadline_after(CONNECT_MILLISECONDS), outgoingDeadline);
    int descriptor = -1;
    if (!sslEnabled) {
        descriptor = make_internettcpclient_socket_timed(address.c_str(), port, connectDeadline);
    } else {
        SSL* session = nullptr;
        descriptor = make_internettcpclient_SSLsocket_timed(sslClientContext, address.c_str(), port, &session,
                                                            connectDeadline, outgoingDeadline);
        int saved = errno;
        setSSLClientSession(session);
        errno = saved;
    }
    outgoingDescriptor = descriptor;
    return descriptor;
}

void M2MClientHandler::socketCloseWrapper(int descriptor)
{
    for (size_t position = 0; position < connections.size(); ++position) {
        if (descriptor >= 0 && connections[position]->stream.descriptor == descriptor) {
            closeConnection(connections[position].get());
            dropConnection(position);
            return;
        }
    }
    if (sslEnabled) {
        if (sslClientSession != nullptr && SSL_get_fd(sslClientSession) == descriptor) {
            releaseSession(sslClientSession);
        } else {
            error("m2mclienthandler->socketCloseWrapper SSL enabled, but there is no SSL session for file "
                  "descriptor <%d>",
                  descriptor);
        }
    }
    shutdown(descriptor, SHUT_RDWR);
    close(descriptor);
    if (descriptor == outgoingDescriptor) {
        outgoingDescriptor = -1;
    }
}

M2MClientHandler::PeerConnection* M2MClientHandler::connectionOf(int descriptor) const
{
    if (descriptor < 0) {
        return nullptr;
    }
    for (const auto& connection : connections) {
        if (connection->stream.descriptor == descriptor) {
            return connection.get();
        }
    }
    return nullptr;
}

std::string M2MClientHandler::connectionAddress(int descriptor) const
{
    PeerConnection* connection = connectionOf(descriptor);
    return connection != nullptr ? connection->stream.peerAddress : "";
}

SSL* M2MClientHandler::getSSLServerSession() const
{
    return serving != nullptr ? serving->stream.session : nullptr;
}

// ---- Accepting -------------------------------------------------------------------

// At most as many connections as the table has places, then the table is
// stepped (see the head of this file); the bounds decide at each accept who
// takes a place, who waits and who goes.
void M2MClientHandler::acceptWaitingConnections()
{
    for (int taken = 0; taken < MAX_CONNECTIONS; ++taken) {
        if (socketAcceptWrapper(listeningSocket) >= 0) {
            keepWithinBounds();
            continue;
        }
        if (errno == EAGAIN) {
            return;
        }
        const int failure = errno;
        lastConnectionResult = RESULT_CONNECTION_FAILED;
        if (StrataAcceptPause::persists(failure)) {
            if (acceptPause.start(strata_deadline_after(0))) {
                error("m2mclienthandler->didReceiveCustomGatewayData accept failed with error '%s', the port "
                      "waits until a connection ends (at most %d ms); logged once a minute",
                      std::strerror(failure), StrataAcceptPause::PAUSE_MILLISECONDS);
            }
            if (gatewayHandler != nullptr) {
                gatewayHandler->watchGateway(listeningSocket, false, false);
            }
            return;
        }
        error("m2mclienthandler->didReceiveCustomGatewayData accept failed with error '%s', continuing for the "
              "next request",
              std::strerror(failure));
        return;
    }
}

void M2MClientHandler::resumeAccepting(bool connectionEnded)
{
    if (acceptPause.until() == STRATA_NO_DEADLINE) {
        return;
    }
    if (connectionEnded) {
        acceptPause.end();
    }
    if (!acceptPause.paused(strata_deadline_after(0)) && gatewayHandler != nullptr) {
        gatewayHandler->watchGateway(listeningSocket, true, false);
    }
}

// The address the recorded neighbour attaches and sends from, which its
// client browser holds.  Not the neighbour's own address field, which is
// where pushes go and may be another address of the neighbour's that sends
// nothing here.
std::string M2MClientHandler::sparedAddress() const
{
    return neighbour && neighbour->getID() >= 0 && clientBrowser ? clientBrowser->getIPAddress() : "";
}

StrataHostLog* M2MClientHandler::hostLogFor(const PeerConnection* connection)
{
    const std::string spared = sparedAddress();
    return !spared.empty() && spared == connection->stream.peerAddress ? nullptr : &hostLog;
}

void M2MClientHandler::keepWithinBounds()
{
    // The recorded neighbour's connections make room only for its own.
    std::set<std::string> spared;
    const std::string neighbourAddress = sparedAddress();
    if (!neighbourAddress.empty()) {
        spared.insert(neighbourAddress);
    }
    // One reading of the clock for all the choices, each of which places or
    // closes one connection: they end once nothing is left to do, however
    // slow the CPU.
    const strata_deadline now = strata_deadline_after(0);
    // A connection that waits and whose host has gone holds nothing.
    for (const auto& connection : connections) {
        if (!connection->step.placed() && strata_stream_gone(connection->stream)) {
            connection->step.left();
        }
    }
    for (;;) {
        std::vector<StrataStreamBounds::Held> held;
        held.reserve(connections.size());
        for (const auto& connection : connections) {
            held.push_back(connection->step.held(connection->stream.peerAddress));
        }
        const StrataStreamBounds::Choice choice = bounds.next(held, now, spared);
        if (choice.kind == StrataStreamBounds::Choice::NOTHING) {
            nextBoundsChange = bounds.nextChange(held, now, spared);
            return;
        }
        const size_t position = static_cast<size_t>(choice.position);
        PeerConnection* chosen = connections[position].get();
        bool ended = false;
        {
            // What its place or its closing writes is the connection's own.
            StrataHostScope scope(hostLogFor(chosen), &chosen->lines, now);
            if (choice.kind == StrataStreamBounds::Choice::PLACE) {
                ended = !placeConnection(chosen);
            } else {
                if (!held[position].gone) {
                    error("m2mclienthandler->didReceiveCustomGatewayData too many connections, closing the least "
                          "active of address <%s> (at most %d in all and %d per address, %d more waiting)",
                          chosen->stream.peerAddress, bounds.maxTotal(), bounds.maxPerAddress(),
                          bounds.maxWaiting());
                }
                chosen->result = RESULT_CONNECTION_FAILED;
                endConnection(chosen);
                ended = true;
            }
        }
        // Its lines' scope is closed: it may leave the table.
        if (ended) {
            dropConnection(position);
        }
    }
}

// ---- Stepping ----------------------------------------------------------------------

int M2MClientHandler::stepConnections()
{
    int result = RESULT_NOTHING_DONE;
    const strata_deadline now = strata_deadline_after(0);
    for (size_t i = 0; i < connections.size();) {
        // One that waits for a place is not stepped: it costs nothing.
        if (!connections[i]->step.placed()) {
            ++i;
            continue;
        }
        bool ended = false;
        {
            // Its step, the handling of its datagram and its response
            // included, writes the connection's own lines.
            PeerConnection* connection = connections[i].get();
            StrataHostScope scope(hostLogFor(connection), &connection->lines, now);
            ended = stepConnection(connection);
        }
        if (!ended) {
            ++i;
            continue;
        }
        // Closed, and its lines' scope too: it leaves the table, and the
        // next one takes its position.
        dropConnection(i);
        result = lastConnectionResult;
        if (result == RESULT_SESSION_CLEARED || sessionCleared) {
            return result;
        }
    }
    return result;
}

bool M2MClientHandler::stepConnection(PeerConnection* connection)
{
    connection->step.tried();
    if (connection->phase == PeerConnection::HANDSHAKE) {
        int handshake = strata_stream_handshake(&connection->stream);
        if (handshake < 0) {
            error("m2mclienthandler->didReceiveCustomGatewayData accept failed with error '%s', continuing for the "
                  "next request",
                  std::strerror(errno));
            connection->result = RESULT_CONNECTION_FAILED;
            endConnection(connection);
            return true;
        }
        if (handshake == 0) {
            // Its ClientHello is complete once the runner has answered it.
            if (connection->step.step() == PeerConnection::STEP_FIRST_FLIGHT &&
                strata_stream_answered(connection->stream)) {
                connection->step.begin(PeerConnection::STEP_HANDSHAKE, strata_deadline_after(0));
            }
            watchWritable(connection);
            return false;
        }
        connection->phase = PeerConnection::READING;
        connection->step.begin(PeerConnection::STEP_DATAGRAM, strata_deadline_after(0));
    }
    if (connection->phase == PeerConnection::READING) {
        bool ended = false;
        readWhatArrived(connection, &ended);
        if (!ended) {
            watchWritable(connection);  // for the rest of the datagram, or of its response
        }
        return ended;
    }
    writeWhatIsTaken(connection);
    if (connection->phase == PeerConnection::WRITING && connection->written < connection->response.size() &&
        connection->result != RESULT_CONNECTION_FAILED) {
        watchWritable(connection);
        return false;
    }
    endConnection(connection);
    return true;
}

// Reads until nothing more is there or the datagram is whole; a whole
// datagram, an end of the stream or a failed read is handled at once.
// *ended tells whether the connection was closed meanwhile.
void M2MClientHandler::readWhatArrived(PeerConnection* connection, bool* ended)
{
    char piece[READ_PIECE];
    int readResult = 0;
    for (;;) {
        size_t room = static_cast<size_t>(MAX_DATAGRAM_LENGTH) - connection->received.size();
        if (room == 0) {
            break;  // the longest datagram: what came is what is handled
        }
        int count = socketReadWrapper(connection->stream.descriptor, piece,
                                      static_cast<int>(std::min(room, sizeof piece)));
        if (count > 0) {
            connection->received.append(piece, static_cast<size_t>(count));
            if (connection->framing.feed(piece, static_cast<size_t>(count))) {
                break;
            }
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            return;  // more may come, within the deadline
        }
        readResult = count;
        break;
    }
    // What was received is the datagram, also when the stream ended or the
    // read failed after some bytes; with none, the failure is answered.
    int result = serveDatagram(connection, connection->received.empty() ? readResult
                                                                         : static_cast<int>(connection->received.size()));
    connection->result = result;
    if (sessionCleared) {
        flushResponse(connection);
    } else if (connection->phase == PeerConnection::WRITING && connection->written < connection->response.size() &&
               result != RESULT_CONNECTION_FAILED) {
        return;  // the response goes out as the peer reads
    }
    endConnection(connection);
    *ended = true;
}

void M2MClientHandler::writeWhatIsTaken(PeerConnection* connection)
{
    while (connection->written < connection->response.size()) {
        int count = socketWriteWrapper(connection->stream.descriptor, &connection->response[connection->written],
                                       static_cast<int>(connection->response.size() - connection->written));
        if (count > 0) {
            connection->written += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            return;
        }
        int saved = count == 0 ? EPIPE : errno;
        error("m2mclienthandler->%s error sending json <%s> to socket <%d> with error: %s",
              connection->operation.c_str(), M2MDatagram::printableText(connection->response).c_str(),
              connection->stream.descriptor, std::strerror(saved));
        connection->result = RESULT_CONNECTION_FAILED;
        return;
    }
}

void M2MClientHandler::watchWritable(PeerConnection* connection)
{
    if (gatewayHandler == nullptr) {
        return;
    }
    bool writing = connection->stream.waitingFor == POLLOUT;
    gatewayHandler->watchGateway(connection->stream.descriptor, !writing, writing);
}

void M2MClientHandler::endConnection(PeerConnection* connection)
{
    lastConnectionResult = connection->result;
    closeConnection(connection);
    resumeAccepting(true);
}

void M2MClientHandler::closeConnection(PeerConnection* connection)
{
    if (gatewayHandler != nullptr && connection->step.placed() && connection->stream.descriptor >= 0) {
        gatewayHandler->removeGateway(connection->stream.descriptor);
    }
    strata_stream_close(&connection->stream);
    if (serving == connection) {
        serving = nullptr;
    }
}

void M2MClientHandler::dropConnection(size_t position)
{
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(position));
}

void M2MClientHandler::flushResponse(PeerConnection* connection)
{
    if (connection->phase != PeerConnection::WRITING || connection->written >= connection->response.size() ||
        connection->result == RESULT_CONNECTION_FAILED) {
        return;
    }
    // The runner ends after this response: the peer that asked for it is
    // the one left to wait for, within its deadline.
    if (write_socket_timed(connection->stream.descriptor, connection->stream.session,
                           &connection->response[connection->written],
                           static_cast<int>(connection->response.size() - connection->written),
                           connection->stream.deadline) < 0) {
        error("m2mclienthandler->%s error sending json <%s> to socket <%d> with error: %s",
              connection->operation.c_str(), M2MDatagram::printableText(connection->response).c_str(),
              connection->stream.descriptor, std::strerror(errno));
    }
}

// ---- Expiry ----------------------------------------------------------------------

int M2MClientHandler::expireConnections(gtwhandlernamespace::GtwHandler* handler)
{
    if (handler != nullptr) {
        gatewayHandler = handler;
    }
    resumeAccepting(false);
    int result = RESULT_NOTHING_DONE;
    for (size_t i = 0; i < connections.size();) {
        PeerConnection* connection = connections[i].get();
        const strata_deadline now = strata_deadline_after(0);
        if (now < connection->stream.deadline) {
            ++i;
            continue;
        }
        const bool placed = connection->step.placed();
        bool ended = true;
        {
            // Its last step and its end write the connection's own lines.
            StrataHostScope scope(hostLogFor(connection), &connection->lines, now);
            if (!placed) {
                // No place came free in its time: it was never served.
                error("m2mclienthandler->didReceiveCustomGatewayData no place for the connection of address <%s> "
                      "within its time, closing it",
                      connection->stream.peerAddress);
                connection->result = RESULT_CONNECTION_FAILED;
                endConnection(connection);
            } else {
                // Bytes that arrived in time may still wait in the socket.
                ended = stepConnection(connection);
                if (!ended && strata_deadline_after(0) >= connection->stream.deadline) {
                    ended = endExpiredConnection(connection);
                }
            }
        }
        if (!ended) {
            ++i;  // its response was queued with a deadline of its own
            continue;
        }
        // Closed, and its lines' scope too: it leaves the table.
        dropConnection(i);
        if (!placed) {
            continue;  // never served, it has no result of its own to give
        }
        result = lastConnectionResult;
        if (result == RESULT_SESSION_CLEARED || sessionCleared) {
            break;
        }
    }
    // Places came free, or the connections that hold them went stale.
    if (!sessionCleared) {
        keepWithinBounds();
    }
    updateWait();
    return result;
}

// A connection whose time is up ends as the step it was waiting in ends
// when that step times out:
//   - in the handshake: the accept failed; result 6, no answer;
//   - in the datagram, with nothing received: the read failed; result 3 and
//     the plain reply with 3, which gets a deadline of its own;
//   - in the datagram, with a part of it: that part is the datagram, handled
//     as it is (never a request: a part of a JSON text is no JSON text);
//   - in the response: the write failed; result 6.
bool M2MClientHandler::endExpiredConnection(PeerConnection* connection)
{
    if (connection->phase == PeerConnection::HANDSHAKE) {
        error("m2mclienthandler->didReceiveCustomGatewayData accept failed with error '%s', continuing for the "
              "next request",
              std::strerror(ETIMEDOUT));
        connection->result = RESULT_CONNECTION_FAILED;
        endConnection(connection);
        return true;
    }
    if (connection->phase == PeerConnection::READING) {
        errno = ETIMEDOUT;
        int result = serveDatagram(connection, connection->received.empty()
                                                   ? -1
                                                   : static_cast<int>(connection->received.size()));
        connection->result = result;
        if (connection->phase == PeerConnection::WRITING && connection->written < connection->response.size() &&
            result != RESULT_CONNECTION_FAILED) {
            watchWritable(connection);
            return false;
        }
        endConnection(connection);
        return true;
    }
    error("m2mclienthandler->%s error sending json <%s> to socket <%d> with error: %s", connection->operation.c_str(),
          M2MDatagram::printableText(connection->response).c_str(), connection->stream.descriptor,
          std::strerror(ETIMEDOUT));
    connection->result = RESULT_CONNECTION_FAILED;
    endConnection(connection);
    return true;
}

// The gateway handler waits at most until the nearest deadline (a
// millisecond past it, so that it has passed when the loop looks).
void M2MClientHandler::updateWait()
{
    if (gatewayHandler == nullptr) {
        return;
    }
    long long wait = LONGEST_WAIT_MILLISECONDS;
    const strata_deadline now = strata_deadline_after(0);
    for (const auto& connection : connections) {
        wait = std::min(wait, std::max(0LL, connection->stream.deadline - now + 1));
    }
    if (acceptPause.until() != STRATA_NO_DEADLINE) {
        wait = std::min(wait, std::max(0LL, acceptPause.until() - now + 1));
    }
    // A connection that waits may get a place once one that holds it goes
    // stale.
    if (nextBoundsChange != STRATA_NO_DEADLINE) {
        wait = std::min(wait, std::max(0LL, nextBoundsChange - now + 1));
    }
    gatewayHandler->setSelectTimeout(static_cast<unsigned int>(wait / 1000),
                                     static_cast<unsigned int>(wait % 1000) * 1000);
}

// ---- Writing a datagram ----------------------------------------------------------

// Every datagram that the handler sends goes out here: serialised compactly,
// logged in its printable form only.  A response is queued on its
// connection, with a deadline of its own (the work between the read and the
// write is the runner's and must not eat into what the peer is given), and
// what the connection takes at once is written now; false when that first
// write failed.  An outgoing request is written whole within its deadline.
bool M2MClientHandler::writeDatagram(const char* operation, json_t* datagram, int descriptor)
{
    char* dumped = datagram != nullptr ? json_dumps(datagram, M2MDatagram::DUMP_FLAGS) : nullptr;
    std::string text = dumped != nullptr ? dumped : "";
    std::free(dumped);
    // The printable form costs a pass over the whole text: it is made only
    // for a line that is written.
    if (logged_info_writes()) {
        logged_info("m2mclienthandler->%s sending JSON response <%s> to file descriptor <%d>", operation,
                    M2MDatagram::printableText(text).c_str(), descriptor);
    }
    if (text.empty()) {
        error("m2mclienthandler->%s error sending json <%s> to socket <%d> with error: %s", operation,
              M2MDatagram::printableText(text).c_str(), descriptor, "the datagram could not be encoded");
        return false;
    }
    PeerConnection* connection = connectionOf(descriptor);
    if (connection != nullptr) {
        connection->response = text;
        connection->written = 0;
        connection->operation = operation;
        connection->phase = PeerConnection::WRITING;
        connection->stream.deadline = strata_deadline_after(CONNECTION_MILLISECONDS);
        connection->step.begin(PeerConnection::STEP_RESPONSE, strata_deadline_after(0));
        connection->result = RESULT_OK;
        writeWhatIsTaken(connection);
        return connection->result != RESULT_CONNECTION_FAILED;
    }
    errno = 0;
    int written = socketWriteWrapper(descriptor, &text[0], static_cast<int>(text.size()));
    if (written != static_cast<int>(text.size())) {
        int saved = errno;
        error("m2mclienthandler->%s error sending json <%s> to socket <%d> with error: %s", operation,
              M2MDatagram::printableText(text).c_str(), descriptor, std::strerror(saved));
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
