// The database-manager stand-in as the system's client sees it: replies read
// through libstrata's dbmanager_socket_request, the exact bytes of a reply,
// refused requests and the transaction around each statement text.  The
// stand-in runs on ports chosen by the system, with a private database.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "libstrata/DBManagerutil.h"
#include "tests/standins_db/standin_process.h"

namespace {

using standintest::compose_request;
using standintest::raw_exchange;
using standintest::StandinProcess;
using standintest::TempFolder;

struct Exchange {
  int result = -1;
  std::string firstLine;
  std::string length;
  std::string payload;
};

Exchange ask(int port, const std::string& type, const std::string& statement,
             const std::string& length = "") {
  Exchange out;
  char* line = nullptr;
  char* status = nullptr;
  char* responseLength = nullptr;
  char* payload = nullptr;
  std::string announced = length.empty() ? std::to_string(statement.size()) : length;
  out.result = dbmanager_socket_request(port, "DML-SQL", type.c_str(), announced.c_str(),
                                        statement.c_str(), &line, &status, &responseLength,
                                        &payload);
  if (out.result == 0) {
    out.firstLine = line;
    out.length = responseLength;
    out.payload = payload;
    free(line);
    free(status);
    free(responseLength);
    free(payload);
  }
  return out;
}

class StandinDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    db_ = folder_.path() + "/orvl.db";
    standin_.reset(new StandinProcess(db_, folder_.path() + "/dbmanager.log"));
    ASSERT_TRUE(standin_->started()) << standin_->log();
    ASSERT_EQ(standin_->ports().size(), 2u) << standin_->log();
    port_ = standin_->ports()[0];
  }

  std::string select(const std::string& statement) {
    Exchange e = ask(port_, "SELECT", statement);
    EXPECT_EQ(e.result, 0) << statement;
    return e.payload;
  }

  TempFolder folder_;
  std::string db_;
  std::unique_ptr<StandinProcess> standin_;
  int port_ = 0;
};

// The whole reply of a small select, byte for byte: the length line counts
// the payload from "Response: " to its last line feed.
TEST_F(StandinDb, ReplyBytesOfSmallSelect) {
  std::string reply = raw_exchange(
      port_, compose_request("SELECT", "SELECT O.ID AS ID, O.NAME AS NAME FROM ORVLD_OBJECT O "
                                       "WHERE O.TYPE='USER' ORDER BY O.ID;"));
  const std::string payload =
      "Response: OK\n"
      "NextRows: 4\n"
      "Row000001: 'ID','NAME'\n"
      "Row000002: '1','m2muser'\n"
      "Row000003: '3','loneuser'\n"
      "Row000004: '4','zerouser'\n";
  EXPECT_EQ(reply, "Response payload length: " + std::to_string(payload.size()) + "\n" + payload);
}

struct ReplyCase {
  const char* name;
  const char* type;
  const char* statement;
  const char* payload;
};

// Each case runs on a fresh seed installation, so new rows get ID 100.
const ReplyCase kReplyCases[] = {
    {"rows", "SELECT",
     "SELECT ID, NAME, CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID IN (11, 13) ORDER BY ID;",
     "Response: OK\nNextRows: 3\nRow000001: 'ID','NAME','CURRENT_VALUE'\n"
     "Row000002: '11','Ceiling light','0'\nRow000003: '13','POWER','0'\n"},
    {"empty select has the header only", "SELECT",
     "SELECT ID, NAME FROM ORVLD_OBJECT WHERE ID='999';",
     "Response: OK\nNextRows: 1\nRow000001: 'ID','NAME'\n"},
    {"lower-case type word", "select", "SELECT NAME FROM ORVLD_OBJECT WHERE ID='10';",
     "Response: OK\nNextRows: 2\nRow000001: 'NAME'\nRow000002: 'Living room'\n"},
    {"NULL is written empty", "SELECT", "SELECT NULL AS N, 'x' AS X;",
     "Response: OK\nNextRows: 2\nRow000001: 'N','X'\nRow000002: '','x'\n"},
    {"insert then last_insert_rowid, typed SELECT", "SELECT",
     "INSERT INTO ORVLD_OBJECT (NAME, MSP, TYPE, OPTIONALP, PHPCLASS, IS_REMOTABLE) VALUES "
     "('10.0.0.9', '10.0.0.9', 'CLIENTBROWSER', '', 'orvlClientBrowser', '1');"
     "SELECT last_insert_rowid() AS ID;",
     "Response: OK\nNextRows: 2\nRow000001: 'ID'\nRow000002: '100'\n"},
    {"plain insert reports the row ID", "INSERT",
     "INSERT INTO ORVLD_NEIGHBOUR (HOST_UID) VALUES ('uid-1');",
     "Response: INSERT 100\nNextRows: 0\n"},
    {"update with a sub-select, typed SELECT", "SELECT",
     "UPDATE ORVLD_OBJECT SET CURRENT_VALUE='1' WHERE ID IN "
     "(SELECT CHILDOBJ_ID FROM ORVLD_OBJECT_RELATION WHERE PARENTOBJ_ID='12');",
     "Response: OK\nNextRows: 0\n"},
    {"statement spread over lines, ending in a line feed", "SELECT",
     "SELECT O.ID AS ID\nFROM ORVLD_OBJECT AS O\nWHERE O.ID='21' AND O.TYPE='CSCMD';\n",
     "Response: OK\nNextRows: 2\nRow000001: 'ID'\nRow000002: '21'\n"},
    {"a value holding a line feed is stored whole", "SELECT",
     "INSERT INTO ORVLD_NEIGHBOUR (HOST_OPTIONALS) VALUES ('a\nb;\n');"
     "SELECT length(HOST_OPTIONALS) AS L FROM ORVLD_NEIGHBOUR WHERE ID=last_insert_rowid();\n",
     "Response: OK\nNextRows: 2\nRow000001: 'L'\nRow000002: '5'\n"},
};

TEST(StandinDbReplies, AsTheClientReadsThem) {
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.name);
    // A fresh installation for every case keeps the expected row IDs fixed.
    TempFolder fresh;
    StandinProcess standin(fresh.path() + "/orvl.db", fresh.path() + "/dbmanager.log");
    ASSERT_TRUE(standin.started()) << standin.log();

    Exchange e = ask(standin.ports()[0], c.type, c.statement);
    ASSERT_EQ(e.result, 0) << standin.log();
    EXPECT_EQ(e.payload, c.payload);
    EXPECT_EQ(e.length, std::to_string(std::string(c.payload).size()));
    EXPECT_EQ(e.firstLine, "Response payload length: " + e.length);
  }
}

TEST_F(StandinDb, BothPortsServeOneDatabase) {
  Exchange write = ask(standin_->ports()[0], "UPDATE",
                       "UPDATE ORVLD_OBJECT SET CURRENT_VALUE='1' WHERE ID='11';");
  ASSERT_EQ(write.result, 0);
  Exchange read = ask(standin_->ports()[1], "SELECT",
                      "SELECT CURRENT_VALUE AS V FROM ORVLD_OBJECT WHERE ID='11';");
  ASSERT_EQ(read.result, 0);
  EXPECT_EQ(read.payload, "Response: OK\nNextRows: 2\nRow000001: 'V'\nRow000002: '1'\n");
}

// A request the service cannot take is closed without a reply, which the
// client reports as 311; the service then goes on serving.
TEST_F(StandinDb, RefusedRequestsCloseWithoutReply) {
  struct Case {
    const char* name;
    const char* statement;
    const char* length;
  } cases[] = {
      {"length shorter than the statement", "SELECT 1;", "3"},
      {"length that is not a number", "SELECT 1;", "9x"},
      {"SQL error", "SELECT * FROM NO_SUCH_TABLE;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(port_, "SELECT", c.statement, c.length).result, 311);
    EXPECT_EQ(select("SELECT 1 AS ONE;"),
              "Response: OK\nNextRows: 2\nRow000001: 'ONE'\nRow000002: '1'\n");
  }

  const std::string raw[] = {
      "Request: XML-SQL\nType: SELECT\nStatement payload length: 9\nStatement: SELECT 1;\n\n",
      "Request: DML-SQL\nType: MERGE\nStatement payload length: 9\nStatement: SELECT 1;\n\n",
      "Request: DML-SQL\nType: SELECT\nStatement: SELECT 1;\n\n",
      "Request: DML-SQL\nType: SELECT\nStatement payload length: 99999999\nStatement: x\n\n",
      "Request: DML-SQL\nType: SELECT\nStatement payload length: 40\nStatement: SELECT 1;\n\n",
      "garbage without any line feed",
  };
  for (const std::string& request : raw) {
    SCOPED_TRACE(request);
    EXPECT_EQ(raw_exchange(port_, request), "");
  }
  EXPECT_EQ(select("SELECT 2 AS TWO;"),
            "Response: OK\nNextRows: 2\nRow000001: 'TWO'\nRow000002: '2'\n");
}

// A text that fails part-way leaves nothing behind, not even a used row ID.
TEST_F(StandinDb, FailedTextIsRolledBack) {
  EXPECT_EQ(ask(port_, "SELECT",
                "INSERT INTO ORVLD_OBJECT (NAME, TYPE) VALUES ('ghost', 'CSCMD');"
                "SELECT * FROM NO_SUCH_TABLE;")
                .result,
            311);
  EXPECT_EQ(select("SELECT COUNT(*) AS N FROM ORVLD_OBJECT WHERE NAME='ghost';"),
            "Response: OK\nNextRows: 2\nRow000001: 'N'\nRow000002: '0'\n");
  EXPECT_EQ(select("INSERT INTO ORVLD_OBJECT (NAME) VALUES ('real');"
                   "SELECT last_insert_rowid() AS ID;"),
            "Response: OK\nNextRows: 2\nRow000001: 'ID'\nRow000002: '100'\n");
}

// A deleted row's ID is not handed out again: option strings and relations
// may still name it.
TEST_F(StandinDb, DeletedIdIsNotReused) {
  const char* insert = "INSERT INTO ORVLD_OBJECT (NAME, TYPE) VALUES ('runner', 'CSCMD');"
                       "SELECT last_insert_rowid() AS ID;";
  EXPECT_EQ(select(insert), "Response: OK\nNextRows: 2\nRow000001: 'ID'\nRow000002: '100'\n");
  ASSERT_EQ(ask(port_, "DELETE", "DELETE FROM ORVLD_OBJECT WHERE ID='100';\n").result, 0);
  EXPECT_EQ(select(insert), "Response: OK\nNextRows: 2\nRow000001: 'ID'\nRow000002: '101'\n");
}

TEST_F(StandinDb, ValueThatCannotTravelIsLogged) {
  // OPTION_LABELS is stored with commas; the system's own statement turns
  // them into "|" first, a plain select cannot carry them.
  select("SELECT OPTION_LABELS AS LABELS FROM ORVLD_RENDERING WHERE ID='1';");
  std::string log = standin_->log();
  EXPECT_NE(log.find("warning: a value of column <LABELS> holds a comma"), std::string::npos)
      << log;
}

// Statements carry session tokens; the log shows their shape only.
TEST_F(StandinDb, LogHidesQuotedValues) {
  select("SELECT ID FROM ORVLD_OBJECT_RELATION WHERE ACTION_VALUE='s3cr3tToken=' AND ID='7';");
  // SQLite names the token near a syntax error: here the misplaced value.
  EXPECT_EQ(ask(port_, "SELECT", "SELECT ID FROM ORVLD_OBJECT WHERE NAME 'w1thheldT0ken';").result,
            311);
  std::string log = standin_->log();
  EXPECT_EQ(log.find("s3cr3tToken"), std::string::npos) << log;
  EXPECT_EQ(log.find("w1thheldT0ken"), std::string::npos) << log;
  EXPECT_NE(log.find("syntax error"), std::string::npos) << log;
  EXPECT_NE(log.find("ACTION_VALUE='?' AND ID='7'"), std::string::npos) << log;
}

// The sequential loop must not be held by a client that connects and stays
// silent: its connection times out and the next request is served.
TEST_F(StandinDb, SilentClientDoesNotBlockOthers) {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(select("SELECT 1 AS ONE;"),
            "Response: OK\nNextRows: 2\nRow000001: 'ONE'\nRow000002: '1'\n");
  // The silent connection is given 5 s; a loop that waited for it would
  // never serve the next request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  close(silent);
}

// The core stand-in writes to the same file; a request that meets its lock
// waits for it instead of failing.
TEST_F(StandinDb, WaitsForAnotherWriter) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE ORVLD_OBJECT SET CURRENT_VALUE='7' "
                                "WHERE ID='11';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  });
  Exchange e = ask(port_, "SELECT",
                   "UPDATE ORVLD_OBJECT SET CURRENT_VALUE=CURRENT_VALUE||'8' WHERE ID='11';"
                   "SELECT CURRENT_VALUE AS V FROM ORVLD_OBJECT WHERE ID='11';");
  release.join();
  sqlite3_close(other);
  ASSERT_EQ(e.result, 0) << standin_->log();
  EXPECT_EQ(e.payload, "Response: OK\nNextRows: 2\nRow000001: 'V'\nRow000002: '78'\n");
}

// The schema and the seed are loaded only into a new database: a restart
// keeps what the programs wrote.
TEST_F(StandinDb, RestartKeepsTheDatabase) {
  ASSERT_EQ(ask(port_, "UPDATE", "UPDATE ORVLD_OBJECT SET CURRENT_VALUE='1' WHERE ID='11';").result,
            0);
  EXPECT_EQ(standin_->stop(), 0);
  standin_.reset(new StandinProcess(db_, folder_.path() + "/dbmanager2.log"));
  ASSERT_TRUE(standin_->started()) << standin_->log();
  port_ = standin_->ports()[0];
  EXPECT_EQ(select("SELECT CURRENT_VALUE AS V FROM ORVLD_OBJECT WHERE ID='11';"),
            "Response: OK\nNextRows: 2\nRow000001: 'V'\nRow000002: '1'\n");
}

TEST(StandinDbStart, BadSeedLeavesNoHalfInstallation) {
  TempFolder folder;
  const std::string seed = folder.path() + "/bad-seed.sql";
  ASSERT_EQ(std::system(("printf \"INSERT INTO ORVLD_OBJECT (ID, NAME) VALUES (1, 'a');\\n"
                         "INSERT INTO NO_SUCH_TABLE VALUES (1);\\n\" > " + seed).c_str()),
            0);
  const std::string build = std::getenv("M2M_BUILD_DIR") ? std::getenv("M2M_BUILD_DIR") : ".";
  const std::string source = std::getenv("M2M_SOURCE_DIR") ? std::getenv("M2M_SOURCE_DIR") : ".";
  const std::string command = build + "/bin/standin_dbmanager --db " + folder.path() +
                              "/orvl.db --schema " + source + "/standins/schema.sql --seed " +
                              seed + " --port 0 > " + folder.path() + "/log 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder.path() + "/orvl.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table';", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
