// A session handler served in the test's own process, and the neighbour's
// side of its connections, against the database and core stand-ins with the
// seed installation.
//
// The handler listens on a free port without TLS.  One exchange connects a
// plain client socket, writes the datagram (and closes or half-closes when
// asked), lets the handler accept and step its connections until that one
// has ended, and reads what came back: the kernel's backlog holds the
// connection until the handler accepts it, so the test needs no second
// thread for datagrams that fit the socket buffer.
#ifndef TESTS_PEERLINK_SESSIONFIXTURE_H
#define TESTS_PEERLINK_SESSIONFIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libledger/libledger.h"
#include "libstrata/Cstylecode.h"
#include "m2mobjects/m2mscriptrunner.h"
#include "peerlink/m2mclienthandler.h"
#include "tests/loopback_client.h"

namespace sessiontest {

const char* const NEIGHBOUR_UID = "02:00:00:00:00:02";
const char* const OTHER_UID = "02:00:00:00:00:03";
const char* const PASSWORD = "m2mpass";

// ---- the database --------------------------------------------------------------

inline void run(const std::string& statement) {
    libledger::db_request request(libledger::DB_MANAGER_PORT, statement.c_str());
    ASSERT_EQ(nullptr, request.get_last_error()) << statement;
}

// Every row of a select, each as its values in column order ("<null>" for none).
inline std::vector<std::vector<std::string>> rows(const std::string& statement) {
    std::vector<std::vector<std::string>> result;
    libledger::db_request request(libledger::DB_MANAGER_PORT, statement.c_str());
    EXPECT_EQ(nullptr, request.get_last_error()) << statement;
    for (auto& row : request.rows) {
        std::vector<std::string> values;
        for (auto& item : row.second.items) {
            values.push_back(item.data != nullptr ? item.data : "<null>");
        }
        result.push_back(values);
    }
    return result;
}

// The first value of a select, or "<none>".
inline std::string value(const std::string& statement) {
    auto all = rows(statement);
    return all.empty() || all[0].empty() ? "<none>" : all[0][0];
}

// Every stored row of every session: neighbours, client browsers, runners,
// and all relations (user relations with their tokens, registrations); when
// an object's ID is given, all but that object's row and the relation rows
// that name it.
inline std::string sessionRows(long leftOut = -1) {
    const std::string id = libledger::sql_literal(leftOut);
    const std::string objects = leftOut < 0 ? "" : " AND ID <> " + id;
    const std::string relations =
        leftOut < 0 ? "" : " WHERE NOT (PARENTOBJ_ID IS " + id + " OR CHILDOBJ_ID IS " + id + ")";
    std::string text;
    for (const std::string& statement :
         {std::string("SELECT * FROM ORVLD_NEIGHBOUR ORDER BY ID;"),
          "SELECT * FROM ORVLD_OBJECT WHERE TYPE IN ('CLIENTBROWSER', 'CSCMD')" + objects + " ORDER BY ID;",
          "SELECT * FROM ORVLD_OBJECT_RELATION" + relations + " ORDER BY ID;"}) {
        for (const auto& row : rows(statement)) {
            for (const std::string& field : row) {
                text += field + "|";
            }
            text += "\n";
        }
    }
    return text;
}

// The objects a client browser has registered rows for, element children
// included, in ascending order ("12 13 14 "), enabled or not.
inline std::string registrations(long browserID) {
    std::string ids;
    for (const auto& row : rows("SELECT PARENTOBJ_ID FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID = " +
                                libledger::sql_literal(browserID) +
                                " AND RELATION_WEB_TIPOLOGY = 'REMOTABLE_LOGIC_IMPLICIT_RELATION' ORDER BY "
                                "PARENTOBJ_ID;")) {
        ids += row[0] + " ";
    }
    return ids;
}

// How many rows a client browser has: its own object row, and the relation
// rows that name it (its user relation and its registrations): "1 4" for a
// browser with a user relation and the dimmer registered, "0 0" when
// nothing of it is left.
inline std::string browserRows(long browserID) {
    const std::string id = libledger::sql_literal(browserID);
    return value("SELECT COUNT(*) FROM ORVLD_OBJECT WHERE ID = " + id + ";") + " " +
           value("SELECT COUNT(*) FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID = " + id + " OR CHILDOBJ_ID = " + id +
                 ";");
}

// The flag of attaching in the configuration: "1" enables it; none leaves
// the flag out.
inline void setAttachFlag(const char* value) {
    run("DELETE FROM ORVL_M2M_CONFIGURATION WHERE NAME = 'ORVL_M2M_ATTACH_ENABLE_FLAG';");
    if (value != nullptr) {
        run(std::string("INSERT INTO ORVL_M2M_CONFIGURATION (NAME, VALUE) VALUES ('ORVL_M2M_ATTACH_ENABLE_FLAG', ") +
            libledger::sql_literal(value) + ");");
    }
}

inline void enableNeighbour(long id, bool enable = true) {
    run("UPDATE ORVLD_NEIGHBOUR SET ENABLE_FLAG = '" + std::string(enable ? "1" : "0") +
        "' WHERE ID = " + libledger::sql_literal(id) + ";");
}

// ---- the core service ------------------------------------------------------------

// Every request the core stand-in received, one line each.
const char* const CORE_REQUESTS_LOG = "/tmp/standin/core-requests.log";

// The core service's requests to stop the runner with that ID.
inline int quitRequests(long runnerID) {
    std::ifstream log(CORE_REQUESTS_LOG);
    const std::string stop = "\t" + std::to_string(runnerID) + "\tQUIT\t";
    std::string line;
    int count = 0;
    while (std::getline(log, line)) {
        count += line.rfind("SERVICE_RUNONELEMENT\t", 0) == 0 && line.find(stop) != std::string::npos ? 1 : 0;
    }
    return count;
}

// ---- the datagrams ---------------------------------------------------------------

inline std::string quoted(const std::string& text) {
    json_t* value = json_string(text.c_str());
    char* dumped = json_dumps(value, JSON_ENCODE_ANY);
    std::string result = dumped;
    free(dumped);
    json_decref(value);
    return result;
}

// A request with the header in wire order and the given body members.
inline std::string request(const std::string& function, const std::string& token, const std::string& body,
                           const std::string& source = NEIGHBOUR_UID, const std::string& type = "request",
                           const std::string& msgID = "AAAAAAAA") {
    return "{\"type\":" + quoted(type) + ",\"function\":" + quoted(function) + ",\"source\":" + quoted(source) +
           ",\"target\":\"\",\"token\":" + quoted(token) + ",\"msg_id\":" + quoted(msgID) +
           (body.empty() ? "" : "," + body) + "}";
}

inline std::string attachRequest(const std::string& source = NEIGHBOUR_UID, const std::string& username = "m2muser",
                                 const std::string& password = PASSWORD, const std::string& address = "127.0.0.1",
                                 int port = 0, const std::string& clientTag = "neighbour", int mode = 1) {
    return request("attach", "",
                   "\"clienttag\":" + quoted(clientTag) + ",\"username\":" + quoted(username) +
                       ",\"password\":" + quoted(password) +
                       ",\"manufacturertag\":\"7\",\"softwareversion\":\"0.0.3\",\"protocolversion\":1,"
                       "\"ipaddress\":" +
                       quoted(address) + ",\"ipport\":" + std::to_string(port) +
                       ",\"options\":{},\"communication_mode\":" + std::to_string(mode),
                   source);
}

// What came back on one connection.
struct Reply {
    int result = -1;             // the handler's result
    std::string text;            // every byte the handler wrote
    bool answered() const { return !text.empty(); }
    // A member of the reply as text ("<none>" when absent; numbers in decimal).
    std::string member(const char* name) const {
        json_error_t error;
        json_t* root = json_loads(text.c_str(), 0, &error);
        json_t* found = json_object_get(root, name);
        std::string value = "<none>";
        if (json_is_string(found)) {
            value = json_string_value(found);
        } else if (json_is_integer(found)) {
            value = std::to_string(json_integer_value(found));
        } else if (found != nullptr) {
            char* dumped = json_dumps(found, JSON_COMPACT | JSON_ENCODE_ANY);
            value = dumped;
            free(dumped);
        }
        json_decref(root);
        return value;
    }
    int code() const { return answered() ? std::stoi(member("result")) : -1; }
};

// The IDs of the objects in a JSON array of object forms, as the "objects"
// member of a reply gives it ("11 12 15 "; "" for none or no array).
inline std::string idsOf(const std::string& objects) {
    json_error_t error;
    json_t* root = json_loads(objects.c_str(), 0, &error);
    std::string ids;
    size_t index;
    json_t* object;
    json_array_foreach(root, index, object) {
        ids += std::to_string(json_integer_value(json_object_get(object, "id"))) + " ";
    }
    json_decref(root);
    return ids;
}

// How the neighbour ends its side after writing.
enum class Finish { Keep, HalfClose, Close };

inline int freePort() {
    int port = 0;
    int probe = make_internet_socket_randomport(&port, 1);
    close(probe);
    return port;
}

inline std::string readToEnd(int descriptor) {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = recv(descriptor, buffer, sizeof buffer, 0)) > 0) {
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

// ---- the handler -----------------------------------------------------------------

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { startRunner(); }

    // A new runner record and a first-run handler for it on a free port.
    void startRunner() {
        handler.reset();
        port = freePort();
        M2MScriptRunner record(true, 7, port, false);
        ASSERT_EQ(0, record.insertOnDB());
        runnerID = record.getID();
        handler = makeHandler({"--first-run", "--noSSL", "--listen-for-attach-on-port", std::to_string(port),
                               "--id", std::to_string(runnerID)});
        ASSERT_GE(handler->getListeningSocket(), 0);
    }

    // The same runner started again, as the core service would start it
    // after the process ended: without "--first-run", on a new port.
    void restartRunner() {
        handler.reset();
        port = freePort();
        handler = makeHandler({"--noSSL", "--listen-for-attach-on-port", std::to_string(port), "--id",
                               std::to_string(runnerID)});
        ASSERT_GE(handler->getListeningSocket(), 0);
    }

    std::unique_ptr<M2MClientHandler> makeHandler(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "peerlink");
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(&argument[0]);
        }
        return std::unique_ptr<M2MClientHandler>(new M2MClientHandler(static_cast<int>(argv.size()), argv.data()));
    }

    // Accepts what waits and steps the handler until no connection is left
    // open, as the gateway handler and main would: the result of the last
    // connection that ended.  The kernel hands a connection over once its
    // first bytes (or its end) have come (the deferred accept): that is
    // waited for first, for at most 5 s.
    int serveUntilDone() {
        pollfd handedOver = {handler->getListeningSocket(), POLLIN, 0};
        poll(&handedOver, 1, 5000);
        handler->didReceiveCustomGatewayData(nullptr, handler->getListeningSocket());
        while (handler->getConnectionCount() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handler->didReceiveCustomGatewayData(nullptr, -1);
            handler->expireConnections(nullptr);
        }
        return handler->getLastConnectionResult();
    }

    // One connection to the handler carrying these bytes, from the given
    // local address when one is named.
    Reply exchange(const std::string& bytes, Finish finish = Finish::Keep, const char* from = nullptr) {
        int client = connectLoopback(port, from);
        if (!bytes.empty()) {
            EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(client, bytes.data(), bytes.size(), 0));
        }
        if (finish == Finish::HalfClose) {
            shutdown(client, SHUT_WR);
        } else if (finish == Finish::Close) {
            close(client);
        }
        Reply reply;
        reply.result = serveUntilDone();
        if (finish != Finish::Close) {
            reply.text = readToEnd(client);
            close(client);
        }
        return reply;
    }

    // A valid attach of the seed user; the neighbour's row enabled when asked.
    std::string attach(bool enable = true, const std::string& source = NEIGHBOUR_UID, int pushPort = 0) {
        Reply reply = exchange(attachRequest(source, "m2muser", PASSWORD, "127.0.0.1", pushPort));
        EXPECT_EQ(0, reply.result) << reply.text;
        EXPECT_EQ("0", reply.member("result"));
        if (enable) {
            enableNeighbour(handler->getNeighbour()->getID());
        }
        return reply.member("token");
    }

    int port = 0;
    long runnerID = -1;
    std::unique_ptr<M2MClientHandler> handler;
};

}  // namespace sessiontest

#endif
