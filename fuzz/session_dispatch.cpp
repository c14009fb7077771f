// Fuzz target: the session path of peerlink.  Raw bytes, cut into pieces on
// up to 8 connections, go through the session handler's own accept and step
// path (loopback TCP to its listening socket) down to every request handler.
// The database manager and the core service are answered in the target's
// own process (inprocess_services.h), on a fresh in-memory installation, the
// schema and the seed, for every input.
//
// An input is a list of pieces; "\n@" ends one piece and begins the next.
// The first byte of a piece says where the rest of it goes and what follows:
//   0x07  the connection, 0 to 7; one whose datagram is whole, whose sending
//         side was ended, or that the handler has closed is replaced by a
//         new one
//   0x08  then the sending side ends (the datagram ends there)
//   0x40  then the sending side ends and the connection is closed, its
//         response never read
//   0x80  a new connection comes from 127.0.0.2, another host, instead of
//         127.0.0.1
// so "0" sends on connection 0, "8" sends on it and ends it, "@" sends on it
// and closes it.  "@TOKEN@" in the bytes stands for the session token of the
// moment (empty before a valid attach).  Before each piece the neighbour's
// row is enabled, as the web interface would, so that a valid attach opens a
// session that the later pieces can use.  A clear-all detach ends the input,
// as it ends the runner.
//
// What must hold:
//   - after every piece: when a row changed, the piece made a datagram whole
//     and that datagram is an attach request or carries the valid session
//     token (no other datagram changes the installation), and no value that
//     the input stored or changed holds a comma, a line feed or a carriage
//     return, which the database manager's reply cannot carry;
//   - after every input: no statement failed in the database, and no log
//     line holds a control byte.
//
// Loopback ports: every input opens many connections, and those that the
// handler ends wait out TIME-WAIT for a minute.  A run of hours, several
// jobs at once, must not use the ports up: the handler's listening port is
// one per process, taken again by every input, and a connection's own port
// is chosen at its connect (IP_BIND_ADDRESS_NO_PORT), where the system may
// share it among destinations and take one back from TIME-WAIT.
//
// Every step is waited for in the kernel and in the handler, not by time:
// the target goes on once the listening socket holds a new connection (which
// the handler then accepts), once every byte sent has been acknowledged by
// the handler's side, and once the handler has ended a connection whose
// datagram is whole or ended.  A datagram is so served within its own piece
// and in no other.  The connections' deadlines (10 s) are never
// stepped: expireConnections is not called.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/datagramtarget.h"
#include "fuzz/fuzzcheck.h"
#include "fuzz/inprocess_services.h"
#include "m2mobjects/m2mobjectcategory.h"
#include "m2mobjects/m2mremotableobject.h"
#include "m2mobjects/m2mrendering.h"
#include "m2mobjects/m2mscriptrunner.h"
#include "peerlink/m2mclienthandler.h"
#include "peerlink/m2mrequestdatagram.h"

namespace {

const char* const kSchemaFile = M2M_STANDINS_DIR "/schema.sql";
const char* const kSeedFile = M2M_STANDINS_DIR "/seed.sql";
const std::string kPieceSeparator = "\n@";
const std::string kTokenPlaceholder = "@TOKEN@";
const int kConnectionMask = 0x07;
const int kEndsSending = 0x08;
const int kCloses = 0x40;
const int kFromAnotherHost = 0x80;
const char* const kHost = "127.0.0.1";
const char* const kAnotherHost = "127.0.0.2";
// The handler reads a connection in pieces of at most this many bytes
// (m2mclienthandler_connections.cpp) and stops after the one that makes the
// datagram whole; the bytes after it in that piece are part of the text.
const size_t kHandlerReadPiece = 16384;
// What a step of the kernel or of the handler may take at most; it is only
// a guard against a target that hangs.
const auto kLongestWait = std::chrono::seconds(5);
// A longer input would only take longer.
const size_t kLongestInput = 262144;

// ---- the installation as rows -------------------------------------------------

using Row = std::vector<std::optional<std::string>>;
using Table = std::map<sqlite3_int64, Row>;
using Installation = std::map<std::string, Table>;

// Calls visit(table, row) for every row of every table, the row's columns
// being its rowid and then the table's own.
template <class Visit>
void forEachRow(sqlite3* database, Visit visit) {
    std::vector<std::string> tables;
    sqlite3_stmt* statement = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(database, "SELECT name FROM sqlite_master WHERE type = 'table';", -1, &statement,
                                  nullptr) == SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    for (const std::string& name : tables) {
        const std::string select = "SELECT rowid, * FROM \"" + name + "\";";
        FUZZ_CHECK(sqlite3_prepare_v2(database, select.c_str(), -1, &statement, nullptr) == SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            visit(name, statement);
        }
        sqlite3_finalize(statement);
    }
}

Installation readInstallation(sqlite3* database) {
    Installation installation;
    forEachRow(database, [&installation](const std::string& table, sqlite3_stmt* values) {
        Row& row = installation[table][sqlite3_column_int64(values, 0)];
        for (int column = 1; column < sqlite3_column_count(values); ++column) {
            const unsigned char* text = sqlite3_column_text(values, column);
            row.push_back(text != nullptr ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                                          : std::nullopt);
        }
    });
    return installation;
}

// A fingerprint of every row of every table, read without keeping them:
// two readings differ when any value, or any row, differs.
uint64_t fingerprint(sqlite3* database) {
    uint64_t hash = 14695981039346656037ULL;
    auto add = [&hash](const void* bytes, size_t length) {
        const unsigned char* byte = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < length; ++i) {
            hash = (hash ^ byte[i]) * 1099511628211ULL;
        }
    };
    forEachRow(database, [&add](const std::string& table, sqlite3_stmt* values) {
        add(table.data(), table.size() + 1);
        for (int column = 0; column < sqlite3_column_count(values); ++column) {
            const unsigned char* text = sqlite3_column_text(values, column);
            const int length = text != nullptr ? sqlite3_column_bytes(values, column) : -1;
            add(&length, sizeof length);
            if (text != nullptr) {
                add(text, static_cast<size_t>(length));
            }
        }
    });
    return hash;
}

bool storable(const std::optional<std::string>& value) {
    return !value || value->find_first_of(",\n\r") == std::string::npos;
}

// Every value that differs from the pristine installation, in a new row or
// a changed one, must be one that the database manager's reply can carry.
// (The seed's own values may hold commas: the rendering labels do.)
void checkStoredValues(const Installation& pristine, const Installation& now) {
    for (const auto& table : now) {
        if (table.first == "sqlite_sequence") {
            continue;
        }
        auto before = pristine.find(table.first);
        for (const auto& row : table.second) {
            const Row* old = nullptr;
            if (before != pristine.end()) {
                auto found = before->second.find(row.first);
                old = found != before->second.end() ? &found->second : nullptr;
            }
            for (size_t column = 0; column < row.second.size(); ++column) {
                if (old == nullptr || column >= old->size() || (*old)[column] != row.second[column]) {
                    if (!storable(row.second[column])) {
                        fprintf(stderr, "table %s, row %lld, column %zu: <%s>\n", table.first.c_str(),
                                static_cast<long long>(row.first), column, row.second[column]->c_str());
                    }
                    FUZZ_CHECK(storable(row.second[column]));
                }
            }
        }
    }
}

// ---- the kernel's side of a connection ----------------------------------------

template <class Condition>
void waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

tcp_info tcpInfo(int descriptor) {
    tcp_info info{};
    socklen_t length = sizeof info;
    getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info;
}

// Whether the peer has acknowledged everything sent on the connection (or
// the connection is gone).
bool acknowledged(int descriptor) {
    int unacknowledged = 0;
    return ioctl(descriptor, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0 ||
           tcpInfo(descriptor).tcpi_state == TCP_CLOSE;
}

// How many connections wait in a listening socket's queue.
unsigned waitingConnections(int listening) {
    return tcpInfo(listening).tcpi_unacked;
}

// ---- one input ------------------------------------------------------------------

struct Client {
    int descriptor = -1;
    std::string text;  // what the handler has read of it
    M2MClientHandler::DatagramFraming framing;
    bool ended = false;  // the datagram is whole or its sending side ended
};

class Session {
public:
    Session() {
        inprocess::reset(kSchemaFile, kSeedFile);
        FUZZ_CHECK(sqlite3_open_v2(inprocess::databaseName(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                                   nullptr) == SQLITE_OK);
        pristine = readInstallation(database);

        // The handler would listen on every interface: the target holds a
        // port on loopback first, so that the handler's own bind fails, and
        // hands it that socket instead.  The port of the last input is
        // taken again, past the TIME-WAIT of its connections; when another
        // process has it meanwhile, the system chooses another.
        static int listeningPort = 0;
        int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address = loopback(kHost, listeningPort);
        if (listeningPort == 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            address = loopback(kHost, 0);
            FUZZ_CHECK(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        }
        socklen_t length = sizeof address;
        FUZZ_CHECK(listen(listening, M2MClientHandler::LISTEN_BACKLOG) == 0 &&
                   getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port = ntohs(address.sin_port);
        listeningPort = port;
        fcntl(listening, F_SETFL, fcntl(listening, F_GETFL) | O_NONBLOCK);

        M2MScriptRunner record(true, 7, port, false);
        FUZZ_CHECK(record.insertOnDB() == 0);
        std::vector<std::string> arguments = {"peerlink", "--first-run", "--noSSL", "--listen-for-attach-on-port",
                                              std::to_string(port), "--id", std::to_string(record.getID())};
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(&argument[0]);
        }
        handler.reset(new M2MClientHandler(static_cast<int>(argv.size()), argv.data()));
        handler->setListeningSocket(listening);
    }

    ~Session() {
        handler.reset();
        for (Client& client : clients) {
            if (client.descriptor >= 0) {
                close(client.descriptor);
            }
        }
        sqlite3_close(database);
        M2MRemotableObject::deleteCache();
        M2MObjectCategory::deleteCache();
        M2MRendering::deleteCache();
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One piece: its header byte and the bytes that follow it.
    void piece(unsigned char header, std::string bytes) {
        enableNeighbour();
        const uint64_t before = fingerprint(database);
        const std::string token = liveToken();

        Client& client = clients[header & kConnectionMask];
        if (client.descriptor < 0 || client.ended || closedByHandler(client)) {
            open(&client, (header & kFromAnotherHost) != 0);
        }
        const int connections = handler->getConnectionCount();  // this one among them
        for (size_t at = bytes.find(kTokenPlaceholder); at != std::string::npos;
             at = bytes.find(kTokenPlaceholder, at + token.size())) {
            bytes.replace(at, kTokenPlaceholder.size(), token);
        }
        send(&client, bytes);
        if ((header & (kEndsSending | kCloses)) != 0) {
            shutdown(client.descriptor, SHUT_WR);
            client.ended = true;
        }
        if ((header & kCloses) != 0) {
            close(client.descriptor);
            client.descriptor = -1;
        }
        step();
        const bool served = client.ended;
        if (served) {
            awaitEnd(&client, connections);
        }

        if (fingerprint(database) != before) {
            FUZZ_CHECK(served && mayChangeRows(client.text, token));
            checkStoredValues(pristine, readInstallation(database));
        }
    }

    bool over() const { return handler->hasClearedSession(); }

    void checkAfterInput() { FUZZ_CHECK(inprocess::failedStatements() == 0); }

private:
    static sockaddr_in loopback(const char* host, int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = inet_addr(host);
        return address;
    }

    // What the web interface does for a new neighbour.
    void enableNeighbour() {
        M2MNeighbour* neighbour = handler->getNeighbour();
        if (neighbour == nullptr || neighbour->getID() < 0) {
            return;
        }
        const std::string update =
            "UPDATE ORVLD_NEIGHBOUR SET ENABLE_FLAG = '1' WHERE ID = " + std::to_string(neighbour->getID()) + ";";
        FUZZ_CHECK(sqlite3_exec(database, update.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
    }

    std::string liveToken() const {
        M2MClientBrowser* browser = handler->getClientBrowser();
        return browser != nullptr ? browser->getToken() : "";
    }

    // The handler as the gateway handler calls it when its listening
    // socket is readable: it accepts what waits and steps every connection.
    void step() { handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket()); }

    bool closedByHandler(const Client& client) const {
        char byte;
        ssize_t peeked = recv(client.descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked == 0 || (peeked < 0 && errno != EAGAIN);
    }

    void open(Client* client, bool fromAnotherHost) {
        if (client->descriptor >= 0) {
            close(client->descriptor);
        }
        *client = Client();
        client->descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int atConnect = 1;
        setsockopt(client->descriptor, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &atConnect, sizeof atConnect);
        sockaddr_in local = loopback(fromAnotherHost ? kAnotherHost : kHost, 0);
        sockaddr_in remote = loopback(kHost, port);
        FUZZ_CHECK(bind(client->descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                   connect(client->descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0);
        fcntl(client->descriptor, F_SETFL, fcntl(client->descriptor, F_GETFL) | O_NONBLOCK);
        // Each step accepts every connection that waits, so this one is
        // the only one in the queue; the handler takes it at once, and
        // closes any other that the bounds now exclude.
        const int listening = handler->getListeningSocket();
        waitUntil([&] { return waitingConnections(listening) > 0; });
        step();
    }

    // Sends the bytes and follows what the handler reads of them.
    void send(Client* client, const std::string& bytes) {
        for (size_t at = 0; at < bytes.size() && !client->ended;) {
            const size_t room = M2MClientHandler::MAX_DATAGRAM_LENGTH - client->text.size();
            const size_t read = std::min({room, kHandlerReadPiece, bytes.size() - at});
            client->text.append(bytes, at, read);
            at += read;
            client->ended = client->framing.feed(bytes.data() + at - read, read) ||
                            client->text.size() >= static_cast<size_t>(M2MClientHandler::MAX_DATAGRAM_LENGTH);
        }
        const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
        for (size_t sent = 0; sent < bytes.size() && std::chrono::steady_clock::now() < deadline;) {
            ssize_t count = ::send(client->descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count > 0) {
                sent += static_cast<size_t>(count);
            } else if (count < 0 && errno == EAGAIN) {
                // The handler takes what it can; its step sees nothing whole
                // that this piece has not yet sent.
                step();
                pollfd writable{client->descriptor, POLLOUT, 0};
                poll(&writable, 1, 1);
            } else {
                break;  // the handler has closed the connection
            }
        }
        waitUntil([&] { return acknowledged(client->descriptor); });
    }

    // Steps the handler until it has ended the connection, one of the
    // given number open, reading what it answers meanwhile.  The end of the
    // sending side reaches the handler's socket with no wait worth naming,
    // but its acknowledgement may be delayed: the handler's table tells.
    void awaitEnd(Client* client, int connections) {
        char buffer[4096];
        waitUntil([&] {
            while (client->descriptor >= 0 && recv(client->descriptor, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
            if (handler->getConnectionCount() < connections) {
                return true;
            }
            step();
            return handler->getConnectionCount() < connections;
        });
    }

    // Whether the datagram of that text may change the installation: an
    // attach request, or one that carries the valid session token.
    static bool mayChangeRows(const std::string& text, const std::string& token) {
        const std::string datagram = text.c_str();  // up to its first zero byte
        M2MRequestDatagram header(datagram);
        if (header.getFunction() == "attach" && header.getType() == "request") {
            return true;
        }
        return !token.empty() && header.getToken() == token;
    }

    sqlite3* database = nullptr;
    Installation pristine;
    int port = 0;
    std::unique_ptr<M2MClientHandler> handler;
    Client clients[kConnectionMask + 1];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::beginInput();
    if (size == 0 || size > kLongestInput) {
        return 0;
    }
    const std::string input = fuzzcheck::text(data, size);
    {
        Session session;
        for (size_t start = 0; start < input.size() && !session.over();) {
            size_t end = input.find(kPieceSeparator, start);
            if (end == std::string::npos) {
                end = input.size();
            }
            session.piece(static_cast<unsigned char>(input[start]), input.substr(start + 1, end - start - 1));
            start = end + kPieceSeparator.size();
        }
        session.checkAfterInput();
    }
    for (const std::string& line : fuzzcheck::logLines()) {
        datagramtarget::checkShowsNoControl(line);
    }
    return 0;
}
