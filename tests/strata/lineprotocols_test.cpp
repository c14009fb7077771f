// The database-manager and Ordan line protocols against canned servers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libstrata/DBManagerutil.h"
#include "libstrata/Ordanutil.h"
#include "libstrata/memory.h"
#include "tests/strata/canned_server.h"
#include "tests/strata/log_capture.h"

namespace {

// ---- Database manager ------------------------------------------------------

const char* const kSelectPayload =
    "Response: OK\nNextRows: 2\nRow000001: 'ID','NAME'\nRow000002: '12','Kitchen'\n";

// The announced length counts just the payload, not the announcing line itself. For kSelectPayload
// that is 74, so the reply starts with "Response payload length: 74" and the 74 bytes follow the
// line break.
std::string db_reply(const std::string& payload) {
  return "Response payload length: " + std::to_string(payload.size()) + "\n" + payload;
}

// One call's outputs, released at the end of the test.
struct DbResult {
  // The code starts at -1, which no case here expects, so a result that was not filled in cannot
  // pass as success. The four pointers start null because the destructor hands them to xfree
  // whatever the call did, and a refused request leaves at least the payload unset.
  int code = -1;
  char* line = nullptr;
  char* status = nullptr;
  char* length = nullptr;
  char* payload = nullptr;
  ~DbResult() {
    xfree(line);
    xfree(status);
    xfree(length);
    xfree(payload);
  }
};

// Announces the statement's true size, so tests that need a false length must call
// dbmanager_socket_request themselves, as the buffer boundary test does. The result is passed by
// pointer so that one object stays the owner of the four strings.
void call_db(int port, const char* function, const char* type, const std::string& statement,
             DbResult* result) {
  std::string length = std::to_string(statement.size());
  result->code = dbmanager_socket_request(port, function, type, length.c_str(), statement.c_str(),
                                          &result->line, &result->status, &result->length,
                                          &result->payload);
}

// A port on which nothing listens.
int dead_port() {
  // The port number is copied into the return value before the server object is destroyed at the
  // end of the function, so the caller gets a number that was in use a moment ago and has no
  // server behind it.
  std::unique_ptr<CannedServer> server(CannedServer::tcp());
  return server->port;
}

TEST(StrataDatabase, SelectExchange) {
  LogCapture log;
  std::unique_ptr<CannedServer> server(CannedServer::tcp());
  server->serve({db_reply(kSelectPayload)});
  DbResult result;
  call_db(server->port, "DML-SQL", "select", "SELECT ID, NAME FROM T;", &result);
  // Stops here on failure, because the checks below read the output strings and the server's
  // recorded request, which mean little after a failed call. The captured log is printed to show
  // the reason.
  ASSERT_EQ(0, result.code) << log.all();
  EXPECT_EQ(
      "Request: DML-SQL\nType: select\nStatement payload length: 23\n"
      "Statement: SELECT ID, NAME FROM T;\n\n",
      server->request());
  EXPECT_STREQ("Response payload length: 74", result.line);
  // The canned reply has no ORDN text in it: this status is supplied by the client function for a
  // successful exchange, not read from the server.
  EXPECT_STREQ("ORDN-000", result.status);
  EXPECT_STREQ("74", result.length);
  EXPECT_STREQ(kSelectPayload, result.payload);
}

TEST(StrataDatabase, ReplyShapes) {
  const std::string payload = kSelectPayload;
  const std::string announced = std::to_string(payload.size());
  struct {
    // Each case lists the pieces the server sends, the expected code, the payload or null, and the
    // full error line or null. Null in the last two means that there is no such text to compare.
    // Codes other than 0 also require a null payload, so a partly received reply must not reach
    // the caller.
    const char* name;
    std::vector<std::string> chunks;
    int code;
    const char* expectedPayload;
    const char* errorLine;
  } cases[] = {
      {"tag in lower case", {"response payload length: " + announced + "\n" + payload}, 0,
       kSelectPayload, nullptr},
      {"leading empty lines and bytes before the payload",
       {"\n\nResponse payload length: " + announced + "\nnoise\n" + payload}, 0, kSelectPayload,
       nullptr},
      {"split over several reads",
       {"Response payload length: " + announced + "\n" + payload.substr(0, 15),
        payload.substr(15, 30), payload.substr(45)},
       0, kSelectPayload, nullptr},
      {"payload only in a later read",
       {"Response payload length: " + announced + "\n", payload}, 0, kSelectPayload, nullptr},
      // The payload buffer follows the announced length, but must take the
      // whole first read all the same.
      {"first read longer than announced", {"Response payload length: 5\n" + payload}, 0,
       kSelectPayload, nullptr},
      {"number with letters", {"Response payload length: 12a\n" + payload}, 311, nullptr,
       "DBManagerutil->dbmanager_socket_request strtok parsing 'Response payload length: ' "
       "response tag failed for function DML-SQL"},
      {"no tag", {"Response length: 5\n" + payload}, 311, nullptr,
       "DBManagerutil->dbmanager_socket_request strtok parsing 'Response payload length: ' "
       "response tag failed for function DML-SQL"},
      {"closed without a reply", {}, 311, nullptr,
       "DBManagerutil->dbmanager_socket_request strtok parsing 'Response payload length: ' "
       "response tag failed for function DML-SQL"},
      {"closed before the announced length",
       {"Response payload length: 500\n" + payload}, 311, nullptr,
       "DBManagerutil->dbmanager_socket_request recv reading response failed with error "
       "'connection closed before the announced length' for function DML-SQL"},
      {"payload larger than its buffer", {"Response payload length: 262144\n" + payload}, 311,
       nullptr,
       "DBManagerutil->dbmanager_socket_request response payload of 262144 bytes exceeds the "
       "limit of 262143 bytes for function DML-SQL"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::unique_ptr<CannedServer> server(CannedServer::tcp());
    // The pieces are served in order. In the split case the 74 payload bytes are cut into 15, 30
    // and 29, the first 15 travelling with the length line, so the client has to keep reading
    // until the announced count is reached.
    server->serve(c.chunks);
    DbResult result;
    call_db(server->port, "DML-SQL", "SELECT", "SELECT 1;", &result);
    EXPECT_EQ(c.code, result.code) << c.name << "\n" << log.all();
    if (c.expectedPayload != nullptr) {
      EXPECT_STREQ(c.expectedPayload, result.payload) << c.name;
    }
    if (c.code != 0) {
      EXPECT_EQ(nullptr, result.payload) << c.name;
    }
    if (c.errorLine != nullptr) {
      // Compares the whole line, not a part, so a change to the wording of a library message has
      // to be repeated in the table above.
      EXPECT_TRUE(log.has(c.errorLine)) << c.name << "\n" << log.all();
    }
  }
}

TEST(StrataDatabase, RefusedRequests) {
  {
    LogCapture log;
    DbResult result;
    // The function and type are both supported here, so the refusal can come just from the failed
    // connect. That separates 308 from the 309 of the cases below.
    call_db(dead_port(), "DML-SQL", "SELECT", "SELECT 1;", &result);
    EXPECT_EQ(308, result.code);
    EXPECT_TRUE(log.has("DBManagerutil->dbmanager_socket_request error opening socket DBManager "
                        "clientside for function DML-SQL"));
  }
  struct {
    const char* function;
    const char* type;
    const char* errorLine;
  } unsupported[] = {
      {"DML-SQL", "MERGE", "DBManagerutil->dbmanager_socket_request error type MERGE not supported"},
      {"XML-SQL", "SELECT",
       "DBManagerutil->dbmanager_socket_request error function XML-SQL not supported"},
  };
  for (const auto& c : unsupported) {
    LogCapture log;
    std::unique_ptr<CannedServer> server(CannedServer::tcp());
    // A valid reply is ready although none should be needed: if the unsupported request were sent
    // after all, the call could succeed, and the code and the empty recorded request would both
    // expose it.
    server->serve({db_reply(kSelectPayload)});
    DbResult result;
    call_db(server->port, c.function, c.type, "SELECT 1;", &result);
    EXPECT_EQ(309, result.code);
    EXPECT_TRUE(log.has(c.errorLine)) << log.all();
    EXPECT_EQ("", server->request());
  }
}

// The request buffer holds 16,384 bytes with the terminator.
TEST(StrataDatabase, RequestBufferBoundary) {
  // The frame without a statement is 71 bytes long, so the longest statement that fits has 16383 -
  // 71 = 16312 bytes. The length field is held at "1" because the real number would have five
  // digits and change the size of the frame being measured.
  const std::string frame =
      "Request: DML-SQL\nType: SELECT\nStatement payload length: 1\nStatement: \n\n";
  const size_t fits = 16383 - frame.size();
  // Bypasses call_db in order to pass the fixed length "1" that the frame above was computed with.
  // The announced number is therefore not the statement's size, and the call is still expected to
  // be accepted.
  auto call = [](int port, const std::string& statement, DbResult* result) {
    result->code = dbmanager_socket_request(port, "DML-SQL", "SELECT", "1", statement.c_str(),
                                            &result->line, &result->status, &result->length,
                                            &result->payload);
  };
  std::unique_ptr<CannedServer> server(CannedServer::tcp());
  server->serve({db_reply(kSelectPayload)});
  DbResult accepted;
  // One "S" and 16311 times "x" make the 16312 bytes that fill the buffer up to its terminator.
  call(server->port, "S" + std::string(fits - 1, 'x'), &accepted);
  EXPECT_EQ(0, accepted.code);
  EXPECT_EQ(16383u, server->request().size());

  // One byte more is refused before connecting: a dead port would give 308.
  LogCapture log;
  DbResult refused;
  // The statement now has 16313 bytes, which gives a request of 16384 and leaves no room for the
  // terminator.
  call(dead_port(), "S" + std::string(fits, 'x'), &refused);
  EXPECT_EQ(310, refused.code);
  EXPECT_TRUE(log.has("DBManagerutil->dbmanager_socket_request request of 16384 bytes does not "
                      "fit the request buffer of 16383 bytes for function DML-SQL"))
      << log.all();
}

TEST(StrataDatabase, LargestPayloadFits) {
  // The first line takes 13 bytes and the closing line break one, so 262129 filler bytes bring the
  // payload to 262143. One byte more is the refused case in ReplyShapes.
  std::string payload = "Response: OK\n";
  payload += std::string(262143 - payload.size() - 1, 'r') + "\n";
  std::unique_ptr<CannedServer> server(CannedServer::tcp());
  server->serve({db_reply(payload)});
  DbResult result;
  call_db(server->port, "DML-SQL", "SELECT", "SELECT 1;", &result);
  ASSERT_EQ(0, result.code);
  EXPECT_STREQ("262143", result.length);
  EXPECT_EQ(payload, result.payload);
}

TEST(StrataDatabase, QueryResultsRecord) {
  queryresults* record = queryresultsinit();
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(nullptr, record->status);
  // A new record holds -1 rows, which keeps a record not yet filled apart from a query that
  // returned zero rows.
  EXPECT_EQ(-1, record->rows);
  record->status = xstrcpy(nullptr, "OK");
  EXPECT_EQ(0, queryresultsfree(record));
  EXPECT_EQ(-1, queryresultsfree(nullptr));
}

// ---- Ordan -------------------------------------------------------------------

class StrataOrdan : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal. A folder per test keeps socket files of
    // parallel runs apart.
    char pattern[] = "/tmp/strata_ordan_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
    path_ = folder_ + "/ordan.socket";
  }
  void TearDown() override {
    // The socket file goes first because rmdir removes just empty folders. The result of unlink is
    // not checked: a test that started no server has no file to remove.
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  // Tells the server when to answer. An empty line alone is not enough, since a parameter value
  // can itself contain or end in line breaks; the Waittime line comes after the last parameter.
  // The length-framed requests end in the same two lines, so their tests use this check too.
  static bool plain_request_complete(const std::string& request) {
    return request.find("Waittime: ") != std::string::npos &&
           CannedServer::ends_with_empty_line(request);
  }

  // One plain exchange answered by the chunks.
  int exchange(const std::vector<std::string>& chunks, int count, char** parameters,
               std::string* request = nullptr) {
    // The server lives just for this call, so the request must be copied out before returning. The
    // outputs land in count_ and parameters_, and the caller has to call release() before the next
    // exchange or the earlier values are lost without being freed.
    std::unique_ptr<CannedServer> server(CannedServer::unix_at(path_));
    server->serve(chunks, plain_request_complete);
    int result = ordan_request(path_.c_str(), "SERVICE_TEST", count, parameters, &count_,
                               &parameters_, "5");
    if (request != nullptr) *request = server->request();
    return result;
  }

  void release() {
    // The null test comes first in the loop condition, so a failed call, which leaves no array,
    // skips the loop. A count of -1 skips it as well. Individual entries may be null, as for a
    // parameter of length 0.
    for (int i = 0; parameters_ != nullptr && i < count_; ++i) xfree(parameters_[i]);
    xfree(parameters_);
    parameters_ = nullptr;
    count_ = -99;
  }

  std::string folder_;
  std::string path_;
  // A value that no reply in these tests announces. It lets a test tell a count that was left
  // untouched from one that was written, and release() puts it back for the next case.
  int count_ = -99;
  char** parameters_ = nullptr;
};

TEST_F(StrataOrdan, RequestBytesAndParameters) {
  char a[] = "a";
  char bc[] = "bc";
  char* parameters[] = {a, bc};
  std::string request;
  // A parameter of length 0 has an empty line in place of its "Param001:" line and value, and
  // arrives as a null entry, not as an empty string. It still counts, so "ok" stays at index 2.
  int status = exchange({"Response Status: ORDN-000\nParameter Count: 3\nParam000 Length: 5\n"
                         "Param000:\nhello\nParam001 Length: 0\n\nParam002 Length: 2\nParam002:\n"
                         "ok\n\n\n"},
                        2, parameters, &request);
  EXPECT_EQ(0, status);
  EXPECT_EQ(
      "Request: SERVICE_TEST\nParameter Count: 2\nParam000 Length: 1\nParam000:\na\n"
      "Param001 Length: 2\nParam001:\nbc\nWaittime: 5\n\n",
      request);
  ASSERT_EQ(3, count_);
  EXPECT_STREQ("hello", parameters_[0]);
  EXPECT_EQ(nullptr, parameters_[1]);
  EXPECT_STREQ("ok", parameters_[2]);
  release();
}

TEST_F(StrataOrdan, StatusAndCount) {
  struct {
    const char* reply;
    int status;
  } cases[] = {
      {"Response Status: ORDN-012\nParameter Count: 0\n\n", 12},
      {"response status: ORDN-000\nparameter count: 0\n\n", 0},
      {"\n\nResponse Status: ORDN-7\n\nParameter Count: -1\n", 7},
  };
  // The cases show that tags match in either case, that empty lines before and between the lines
  // are skipped, that "ORDN-7" needs no padding to mean 7, and that a count of -1 is accepted and
  // yields no parameters.
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, exchange({c.reply}, 0, nullptr)) << c.reply;
    EXPECT_EQ(nullptr, parameters_) << c.reply;
    release();
  }
}

TEST_F(StrataOrdan, MalformedReplies) {
  const std::string good = "Response Status: ORDN-000\nParameter Count: 1\n";
  struct {
    // Lengths leave out the line break: "hell" fails against an announced 5 although five bytes
    // follow the tag. In the split case the parameters come in a second piece, and the plain call
    // is expected to fail, since it parses what the first read brought. The length-framed call is
    // the one that gathers several reads.
    const char* name;
    std::vector<std::string> chunks;
    const char* errorLine;
  } cases[] = {
      {"no reply", {}, "strtok parsing 'Response Status: ' response tag failed"},
      {"no status tag", {"Status: ORDN-000\n"},
       "strtok parsing 'Response Status: ' response tag failed"},
      {"prefix in lower case", {"Response Status: ordn-000\nParameter Count: 0\n"},
       "error: Ordan response not in the ORDN-NNN format"},
      {"status with letters", {"Response Status: ORDN-01x\nParameter Count: 0\n"},
       "error strtol with error 'Success'"},
      {"no count line", {"Response Status: ORDN-000\n"},
       "strtok parsing 'Parameter Count: ' response tag failed"},
      {"count with letters", {"Response Status: ORDN-000\nParameter Count: 2a\n"},
       "number of parameters after 'Parameter Count: ' response statement is not a valid number"},
      {"length line missing", {good},
       "strtok parsing 'ParamNNN Length: ' response tag failed, not a well formed response from "
       "Ordan"},
      {"count larger than the reply", {"Response Status: ORDN-000\nParameter Count: 2000000000\n"},
       "strtok parsing 'ParamNNN Length: ' response tag failed, not a well formed response from "
       "Ordan"},
      {"length with letters", {good + "Param000 Length: 5x\nParam000:\nhello\n"},
       "parameter length after 'ParamNNN Length: ' response statement is not a valid number"},
      {"value shorter than announced", {good + "Param000 Length: 5\nParam000:\nhell\n"},
       "strtok parsing 'ParamNNN: ' response tag failed"},
      {"value line missing", {good + "Param000 Length: 5\nParam000:\n"},
       "strtok parsing 'ParamNNN: ' response tag failed"},
      {"extra line", {good + "Param000 Length: 2\nParam000:\nok\nmore\n"},
       "strtok parsing '\\n' response tag failed"},
      {"reply split over reads", {good, "Param000 Length: 2\nParam000:\nok\n\n"},
       "strtok parsing 'ParamNNN Length: ' response tag failed"},
      {"reply larger than the buffer",
       {good + "Param000 Length: 1100\nParam000:\n" + std::string(1100, 'v') + "\n\n"},
       "strtok parsing 'ParamNNN: ' response tag failed"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(8, exchange(c.chunks, 0, nullptr)) << c.name;
    EXPECT_EQ(nullptr, parameters_) << c.name;
    // Holds even where the count line was valid and a later line failed, so the outputs are
    // written on success alone. With an announced count of 2000000000 the call must stop at the
    // first missing length line.
    EXPECT_EQ(-99, count_) << c.name;
    std::string expected = std::string("Ordanutil->ordan_request ") + c.errorLine;
    bool found = false;
    for (const std::string& line : LogCapture::lines()) {
      // rfind with position 0 tests for a prefix. The table holds just the start of each message,
      // so the function name is looked for separately anywhere in the line.
      if (line.rfind(expected, 0) == 0 && line.find("'SERVICE_TEST'") != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.name << "\n" << log.all();
    release();
  }
}

TEST_F(StrataOrdan, NoServiceGivesSix) {
  LogCapture log;
  // The folder is fresh and no server was started, so the socket path does not exist and each
  // connect fails at once.
  EXPECT_EQ(6, ordan_request(path_.c_str(), "SERVICE_TEST", 0, nullptr, &count_, &parameters_,
                             "5"));
  EXPECT_TRUE(log.has(
      "Ordanutil->ordan_request error opening socket Ordan clientside for function "
      "'SERVICE_TEST'"));
  size_t attempts = 0;
  for (const std::string& line : LogCapture::lines()) {
    // Counts one line per failed connect, matched by its beginning because the error text after it
    // is not part of this test. Five lines mean that the client tries five times before it gives
    // up with 6.
    if (line.rfind("Cstylecode->make_localtcpclient_socket connect failed", 0) == 0) ++attempts;
  }
  EXPECT_EQ(5u, attempts);
}

// The plain request buffer holds 1,024 bytes with the terminator.
std::string plain_request_of(const std::string& value) {
  return "Request: SERVICE_TEST\nParameter Count: 1\nParam000 Length: " +
         std::to_string(value.size()) + "\nParam000:\n" + value + "\nWaittime: 5\n\n";
}

TEST_F(StrataOrdan, RequestBufferBoundary) {
  // Grown byte by byte because the number of length digits depends on the value. Here the frame
  // takes 86 bytes with a three-digit length, so the loop ends at 937 bytes of value.
  std::string value;
  while (plain_request_of(value + "v").size() <= 1023) value += "v";
  // Going from 99 to 100 bytes, for example, lengthens the request by two. If the limit fell on
  // such a step, the loop would stop short of 1023 and the test would miss the boundary.
  ASSERT_EQ(1023u, plain_request_of(value).size());
  char* parameters[] = {&value[0]};
  std::string request;
  EXPECT_EQ(0, exchange({"Response Status: ORDN-000\nParameter Count: 0\n\n"}, 1, parameters,
                        &request));
  EXPECT_EQ(plain_request_of(value), request);

  LogCapture log;
  std::string longer = value + "v";
  char* tooLong[] = {&longer[0]};
  // Nothing listens: a connection attempt would give 6.
  EXPECT_EQ(7, ordan_request(path_.c_str(), "SERVICE_TEST", 1, tooLong, &count_, &parameters_,
                             "5"));
  EXPECT_TRUE(log.has("Ordanutil->ordan_request request of 1024 bytes does not fit the request "
                      "buffer of 1023 bytes for function 'SERVICE_TEST'"))
      << log.all();
}

TEST_F(StrataOrdan, LengthFramedExchange) {
  std::string body =
      "Response Status: ORDN-003\nParameter Count: 001\nParam000 Length: 000005\nParam000:\n"
      "hello\n\n";
  std::string reply = "LengthResponseIs: " + std::to_string(body.size()) + "\n" + body;
  std::unique_ptr<CannedServer> server(CannedServer::unix_at(path_));
  server->serve({reply.substr(0, 40), reply.substr(40, 20), reply.substr(60)},
                plain_request_complete);
  char a[] = "a";
  char* parameters[] = {a};
  EXPECT_EQ(3, ordan_request_lengthmgm(path_.c_str(), "SERVICE_TEST", 1, parameters, &count_,
                                       &parameters_, "5"));
  // Unlike the plain request, the count is padded to three digits and the parameter length to six.
  std::string expectedBody =
      "Request: SERVICE_TEST\nParameter Count: 001\nParam000 Length: 000001\nParam000:\na\n"
      "Waittime: 5\n\n";
  char prefix[32];
  // The number covers the 92 bytes of the body without the prefix line and is padded to nine
  // digits. The 27 characters of the prefix and its terminator fit into the 32 bytes.
  snprintf(prefix, sizeof prefix, "LengthRequestIs: %09zu\n", expectedBody.size());
  EXPECT_EQ(prefix + expectedBody, server->request());
  ASSERT_EQ(1, count_);
  EXPECT_STREQ("hello", parameters_[0]);
  release();
}

TEST_F(StrataOrdan, LengthFramedFailures) {
  const std::string body = "Response Status: ORDN-000\nParameter Count: 0\n\n";
  struct {
    // In the last case the announced 25 is the exact size of the status line, so the framing is
    // accepted and the failure comes from parsing the body. The text 'Success' appears because
    // strtol stops at the "x" without setting errno.
    const char* name;
    std::vector<std::string> chunks;
    const char* errorLine;
  } cases[] = {
      {"no length tag", {body},
       "Ordanutil->ordan_request_lengthmgm strtok parsing 'LengthResponseIs: ' response tag "
       "failed for function 'SERVICE_TEST'"},
      {"length with letters", {"LengthResponseIs: 4x\n" + body},
       "Ordanutil->ordan_request_lengthmgm length of request after 'LengthResponseIs: ' "
       "response statement is not a valid number '4x', continuing for the next request"},
      {"closed early", {"LengthResponseIs: 400\n" + body},
       "Ordanutil->ordan_request_lengthmgm recv reading request failed with error 'connection "
       "closed before the announced length', continuing for the next request"},
      {"body larger than its buffer", {"LengthResponseIs: 65536\n" + body},
       "Ordanutil->ordan_request_lengthmgm response body of 65536 bytes exceeds the limit of "
       "65535 bytes, continuing for the next request"},
      {"malformed body", {"LengthResponseIs: 25\nResponse Status: ORDN-0x\n"},
       "Ordanutil->ordan_request_lengthmgm error strtol with error 'Success' for function "
       "'SERVICE_TEST'"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::unique_ptr<CannedServer> server(CannedServer::unix_at(path_));
    server->serve(c.chunks, plain_request_complete);
    // The result is 8 in each case, also where the expected log line speaks of continuing for the
    // next request: the call itself ends there.
    EXPECT_EQ(8, ordan_request_lengthmgm(path_.c_str(), "SERVICE_TEST", 0, nullptr, &count_,
                                         &parameters_, "5"))
        << c.name;
    EXPECT_TRUE(log.has(c.errorLine)) << c.name << "\n" << log.all();
    EXPECT_EQ(nullptr, parameters_);
  }
}

TEST_F(StrataOrdan, LargestLengthFramedBodyFits) {
  // The head has 62 bytes, so the value gets 65535 - 62 - 5 - 11 - 2 = 65455. The 5 assumes a
  // five-digit length, which the size check below confirms.
  const std::string head = "Response Status: ORDN-000\nParameter Count: 1\nParam000 Length: ";
  // The body: head, the length digits, "\nParam000:\n", the value, "\n\n".
  size_t valueLength = 65535 - head.size() - 5 - strlen("\nParam000:\n") - 2;
  std::string body = head + std::to_string(valueLength) + "\nParam000:\n" +
                     std::string(valueLength, 'v') + "\n\n";
  ASSERT_EQ(65535u, body.size());
  std::string reply = "LengthResponseIs: 65535\n" + body;
  std::vector<std::string> chunks;
  // The reply of 65559 bytes goes out as three pieces of 20000 and one of 5559, so that the
  // largest body is also gathered over several reads.
  for (size_t at = 0; at < reply.size(); at += 20000) chunks.push_back(reply.substr(at, 20000));
  std::unique_ptr<CannedServer> server(CannedServer::unix_at(path_));
  server->serve(chunks, plain_request_complete);
  EXPECT_EQ(0, ordan_request_lengthmgm(path_.c_str(), "SERVICE_TEST", 0, nullptr, &count_,
                                       &parameters_, "5"));
  ASSERT_EQ(1, count_);
  EXPECT_EQ(valueLength, strlen(parameters_[0]));
  release();
}

// Reads until the other side is closed. The caller must make sure that no write end is still open
// in this process, or the read waits forever.
std::string read_all(int descriptor) {
  std::string text;
  char buffer[2048];
  ssize_t n;
  while ((n = read(descriptor, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TEST(StrataOrdanResponse, WritesThePlainFraming) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  // A successful call leaves the descriptor open: the second response goes through the same one,
  // and the test closes it itself before reading.
  EXPECT_EQ(0, ordan_response(pair[0], 0, 0, nullptr));
  char one[] = "x";
  char* parameters[] = {one};
  EXPECT_EQ(0, ordan_response(pair[0], 12, 1, parameters));
  close(pair[0]);
  std::string written = read_all(pair[1]);
  close(pair[1]);
  const std::string success = "Response Status: ORDN-000\nParameter Count: 0\n\n";
  EXPECT_EQ(46u, success.size());
  EXPECT_EQ(success +
                "Response Status: ORDN-012\nParameter Count: 1\nParam000 Length: 1\nParam000:\n"
                "x\n\n",
            written);
}

// A caller that has gone away must not end the program: with SIGPIPE at its
// default action a plain write would kill the process.  The call runs in a
// child so that such a death shows as a failure, not as a lost test run.
TEST(StrataOrdanResponse, VanishedCallerGivesSevenAndNoSignal) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Signal dispositions belong to the process, so this changes the child alone. It also undoes
    // an ignored SIGPIPE inherited from the test program, which would hide the effect being
    // tested.
    signal(SIGPIPE, SIG_DFL);
    int pair[2];
    // _exit leaves without running the exit handlers or flushing the output buffers copied from
    // the parent. The code 100 marks a failed setup and cannot be mistaken for the expected 7.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(100);
    close(pair[1]);
    _exit(ordan_response(pair[0], 0, 0, nullptr));
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // The exit status has a meaning just for a normal exit, so a child killed by a signal must stop
  // the test before the next check.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(7, WEXITSTATUS(status));
}

TEST(StrataOrdanResponse, OversizedResponseIsRefused) {
  LogCapture log;
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  std::string value(1100, 'v');
  char* parameters[] = {&value[0]};
  // A refused response closes the descriptor, while a successful one does not, so pair[0] must not
  // be closed again here. If it had stayed open, read_all below would wait forever.
  EXPECT_EQ(7, ordan_response(pair[0], 0, 1, parameters));
  // The descriptor was closed by the call: the reader sees the end at once.
  EXPECT_EQ("", read_all(pair[1]));
  close(pair[1]);
  EXPECT_EQ(1u, LogCapture::lines().size());
}

}  // namespace
