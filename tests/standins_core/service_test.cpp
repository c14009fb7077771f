// The core-service stand-in as its clients and runners see it.  Runs inside
// the sandbox: the stand-in listens on the fixed core-service socket.  Each
// test starts a stand-in of its own on a fresh copy of the seed installation
// and stops it with SIGTERM at the end, which must leave no runner and no
// socket file behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libstrata/Ordanutil.h"

namespace {

const char* const kCoreSocket = "/tmp/orvl_variables/sockets/orvl_ordan.socket";  // the sandbox's /tmp
const char* const kControlSocket = "/tmp/standin/core-control.socket";
// attachNeighbour stores this token as the client browser's login, and clientAction sends it. The
// tests also search the logs for it, where it must not appear.
const std::string kToken = "QUFBQUFBQUE=";

// A file that does not exist reads as empty text, so tests can poll a runner's record file before
// the runner has created it.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> linesStartingWith(const std::string& path, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : linesOf(path))
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
}

// Polls every 20 ms, by default up to 250 times. The check after the loop catches a condition that
// came true during the last sleep. Time spent inside the condition is not counted, so the real
// wait can be longer.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 5000) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

int connectUnix(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[1024];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, count);
    return text;
}

// "{SHA}" and the Base64 text of the password's SHA-1 digest.
std::string shaText(const std::string& password) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    unsigned char encoded[64];
    // The 20 digest bytes become 28 Base64 characters and a closing null, 29 bytes in all, which
    // fits the buffer. That null also ends the string built below.
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return "{SHA}" + std::string(reinterpret_cast<char*>(encoded));
}

// The parameters are taken by value because ordan_request wants writable char pointers. They point
// into this local vector, which must not grow or shrink before the call is over. No response
// parameters are asked for; tests see only the status.
int request(const char* function, std::vector<std::string> parameters) {
    std::vector<char*> pointers;
    for (std::string& parameter : parameters) pointers.push_back(parameter.data());
    return ordan_request(kCoreSocket, function, static_cast<int>(pointers.size()), pointers.data(), nullptr, nullptr,
                         "5");
}

// Sends RUN or QUIT as the command line tool does, from the local address. The object ID is the
// third of the eight parameters and the action the fourth.
int runnerCommand(long id, const char* action) {
    return request("SERVICE_RUNONELEMENT", {"127.0.0.1", "586", std::to_string(id), action, "NO-PAYLOAD",
                                            "NO-OPTIONALS", "NO-HASHCODE", "COMMANDLINETOOL"});
}

// Has the same eight parameters as runnerCommand, but comes from the neighbour's address with a
// session token and the caller tag M2MCLIENT.
int clientAction(const std::string& token, long id, const std::string& action, const std::string& value) {
    return request("SERVICE_RUNONELEMENT", {"10.77.0.2", token, std::to_string(id), action, value, "NO-OPTIONALS",
                                            "NO-HASHCODE", "M2MCLIENT"});
}

// Sends one command line and collects the answer byte by byte, since its length is not known in
// advance.
std::string control(const std::string& line) {
    int fd = connectUnix(kControlSocket);
    if (fd < 0) return "no control socket";
    std::string text = line + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1) {
        answer += c;
        // The answer is judged only at a line end. It is complete as a lone OK line, as an ERR
        // line, or when a list closes with END; until then a list of runners goes on over several
        // lines. The size test keeps the subtraction from going below zero.
        bool lineEnded = c == '\n';
        if (lineEnded && (answer == "OK\n" || answer.compare(0, 4, "ERR ") == 0 ||
                          (answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "END\n") == 0)))
            break;
    }
    close(fd);
    return answer;
}

// The value -1 means that the runner is not listed at all, which differs from a listed runner that
// has ended and has alive 0.
struct RunnerState {
    int pid = -1;
    int port = -1;
    int alive = -1;
};

RunnerState runnerState(long id) {
    std::istringstream lines(control("RUNNERS"));
    RunnerState state;
    long runner = -1;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        RunnerState read;
        // A line counts only if all four numbers can be read, so the closing END line is passed
        // over, and so are the lines of other runners.
        if (fields >> runner >> read.pid >> read.port >> read.alive && runner == id) state = read;
    }
    return state;
}

class StandinCore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("M2M_SANDBOX"), "1") << "these tests run inside tests/sandbox/sandbox";
        char pattern[] = "/tmp/corestandin.XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        requests_ = dir_ + "/requests.log";
        log_ = dir_ + "/core.log";
        makeDatabase();
        startStandin();
    }

    void TearDown() override {
        if (pid_ > 0) {
            EXPECT_EQ(stopStandin(), 0);
        }
        if (HasFailure()) std::printf("---- stand-in log\n%s----\n", readFile(log_).c_str());
    }

    void makeDatabase() {
        std::string source = std::getenv("M2M_SOURCE_DIR");
        ASSERT_EQ(sqlite3_open((dir_ + "/orvl.db").c_str(), &db_), SQLITE_OK);
        // The schema must come first, since the seed fills the tables that it creates.
        for (const char* file : {"/standins/schema.sql", "/standins/seed.sql"})
            ASSERT_EQ(sqlite3_exec(db_, readFile(source + file).c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << file << ": " << sqlite3_errmsg(db_);
    }

    void startStandin() {
        std::string bin = std::string(std::getenv("M2M_BUILD_DIR")) + "/bin";
        std::string program = bin + "/standin_core";
        std::string database = dir_ + "/orvl.db";
        pid_ = fork();
        if (pid_ == 0) {
            // The child sends its standard output to the log file and then points its standard
            // error at the same file, so readFile(log_) shows both, including messages from a
            // failed start.
            FILE* out = std::freopen(log_.c_str(), "w", stdout);
            if (out) dup2(fileno(out), STDERR_FILENO);
            execl(program.c_str(), program.c_str(), "--db", database.c_str(), "--bindir", bin.c_str(), "--requests",
                  requests_.c_str(), static_cast<char*>(nullptr));
            // Reached only if the program could not be started. _exit ends the child without
            // running the exit handlers or flushing the buffers it inherited from the test
            // process.
            _exit(127);
        }
        ASSERT_TRUE(waitUntil([] {
            int fd = connectUnix(kCoreSocket);
            if (fd >= 0) close(fd);
            return fd >= 0;
        })) << readFile(log_);
        // The control socket must answer as well, and the bare END shows that no runner is listed
        // when the test begins.
        ASSERT_TRUE(waitUntil([] { return control("RUNNERS") == "END\n"; }));
    }

    // SIGTERM; the exit code, or -1 when the stand-in did not end by itself.
    int stopStandin() {
        kill(pid_, SIGTERM);
        int status = 0;
        // WNOHANG lets waitUntil poll, as waitpid returns 0 while the process still runs. Ten
        // seconds are allowed here, twice the usual wait.
        bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000);
        if (!ended) {
            kill(pid_, SIGKILL);
            // Waits without a limit so that the killed process is reaped and does not stay behind
            // as a zombie.
            waitpid(pid_, &status, 0);
        }
        // Tells TearDown that there is nothing left to stop. The database is closed here as well,
        // so sql(), lastId() and currentValue() must not be used after this call.
        pid_ = -1;
        sqlite3_close(db_);
        db_ = nullptr;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void sql(const std::string& statement) {
        ASSERT_EQ(sqlite3_exec(db_, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << statement << ": " << sqlite3_errmsg(db_);
    }

    long lastId() { return static_cast<long>(sqlite3_last_insert_rowid(db_)); }

    std::string currentValue(long id) {
        sqlite3_stmt* statement = nullptr;
        // This text is returned when no such object exists, so it cannot be mistaken for an empty
        // value.
        std::string value = "<none>";
        sqlite3_prepare_v2(db_, "SELECT CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID = ?", -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, id);
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // The column text belongs to the statement and is gone after finalize, so it is copied
        // into the string first.
        sqlite3_finalize(statement);
        return value;
    }

    // Adds the row of a runner but does not start it; RUN does that. Arguments and options are
    // pasted into the SQL text as they are, so they must not contain a single quote.
    long insertRunner(const std::string& arguments, const std::string& options = "") {
        sql("INSERT INTO ORVLD_OBJECT (NAME, TYPE, MSP, OPTIONALP, PHPCLASS, STATUS_ID) VALUES "
            "('Open Quelt Manager runner', 'CSCMD', '/usr/local/bin/standin_test_runner " + arguments + "', '" +
            options + "', 'orvlScriptRunner', 1)");
        return lastId();
    }

    // A started test runner that records its calls in a file of its own.
    long startRecordingRunner(const std::string& name, const std::string& options, const std::string& extra = "") {
        // The record file lies in the test's own folder, so linesOf(dir_ + "/" + name) gives the
        // calls this runner has received.
        long id = insertRunner("--record " + dir_ + "/" + name + " --fd 7 " + extra, options);
        EXPECT_EQ(runnerCommand(id, "RUN"), 0);
        return id;
    }

    // A neighbour 7 whose client browser holds the session token and
    // registrations of the given elements (element, registered object, enabled).
    void attachNeighbour(const std::vector<std::tuple<long, long, int>>& registrations) {
        sql("INSERT INTO ORVLD_OBJECT (NAME, MSP, TYPE, OPTIONALP, PHPCLASS, IS_REMOTABLE) VALUES "
            "('10.77.0.2', '10.77.0.2', 'CLIENTBROWSER', 'neighbour_id=7', 'orvlClientBrowser', 1)");
        // Read at once, because the next insert would change it. All relations below refer to the
        // browser by this ID.
        long browser = lastId();
        sql("INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, ACTION, ACTION_VALUE, "
            "OPTIONAL) VALUES (1, " + std::to_string(browser) + ", 'USER_RELATION', 'ISLOGGEDAS', '" + kToken +
            "', 'last_timestamp=1')");
        // The element is the parent and the registered object is stored as the action value. For
        // example, {14, 12, 1} means that a change of element 14 is reported as object 12, and
        // {13, 12, 0} is the same kind of registration switched off.
        for (const auto& [element, registered, enabled] : registrations)
            sql("INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, ACCESS_MODE, "
                "ACTION, ACTION_VALUE, ENABLE_FLAG) VALUES (" + std::to_string(element) + ", " +
                std::to_string(browser) + ", 'REMOTABLE_LOGIC_IMPLICIT_RELATION', 'READ-WRITE', 'M2M_CHANGESTATUS', '" +
                std::to_string(registered) + "', " + std::to_string(enabled) + ")");
    }

    std::string dir_;
    std::string requests_;
    std::string log_;
    sqlite3* db_ = nullptr;
    pid_t pid_ = -1;
};

TEST_F(StandinCore, LoginComparesTheHashAndNeverPrintsIt) {
    // Wrong, empty and swapped passwords are covered, as is an unknown user. "M2MUSER" shows that
    // letter case matters in user names.
    struct Case {
        const char* user;
        const char* password;
        bool valid;
    } cases[] = {
        {"m2muser", "m2mpass", true},   {"loneuser", "lonepass", true}, {"m2muser", "lonepass", false},
        {"m2muser", "", false},         {"nobody", "m2mpass", false},   {"M2MUSER", "m2mpass", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        int status = request("SERVICE_LOGIN", {c.user, shaText(c.password), "127.0.0.1"});
        EXPECT_EQ(status == 0, c.valid) << "status " << status;
    }
    EXPECT_EQ(request("SERVICE_LOGINDATARELOAD", {}), 0);
    // The tab in the prefix keeps SERVICE_LOGINDATARELOAD lines out of this count, leaving one
    // line for each of the six cases.
    std::vector<std::string> logins = linesStartingWith(requests_, "SERVICE_LOGIN\t");
    ASSERT_EQ(logins.size(), 6u);
    EXPECT_EQ(logins[0], "SERVICE_LOGIN\tm2muser\t<NOT PRINTED>\t127.0.0.1");
    EXPECT_EQ(linesStartingWith(requests_, "SERVICE_LOGINDATARELOAD").size(), 1u);
    for (const Case& c : cases) {
        EXPECT_EQ(readFile(requests_).find(shaText(c.password)), std::string::npos);
        EXPECT_EQ(readFile(log_).find(shaText(c.password)), std::string::npos);
    }
}

TEST_F(StandinCore, RunStartsTheStoredCommandLineAndQuitEndsIt) {
    long id = insertRunner("--fd 7 --listen-for-attach-on-port 40875");
    ASSERT_EQ(runnerCommand(id, "RUN"), 0);
    RunnerState first = runnerState(id);
    ASSERT_EQ(first.alive, 1);
    EXPECT_GT(first.port, 0);
    std::string arguments = readFile("/proc/" + std::to_string(first.pid) + "/cmdline");
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    EXPECT_EQ(arguments, "/usr/local/bin/standin_test_runner --fd 7 --listen-for-attach-on-port 40875 --id " +
                             std::to_string(id) + " ");
    // Its later output reaches the log under its ID.
    EXPECT_TRUE(waitUntil([&] {
        return readFile(log_).find("[runner " + std::to_string(id) + "] test runner " + std::to_string(id) +
                                   " serving") != std::string::npos;
    }));

    EXPECT_NE(runnerCommand(id, "RUN"), 0) << "a live runner is not started twice";
    EXPECT_EQ(runnerCommand(id, "QUIT"), 0);
    EXPECT_EQ(runnerState(id).alive, 0);
    EXPECT_NE(kill(first.pid, 0), 0) << "QUIT answers once the process is gone";

    ASSERT_EQ(runnerCommand(id, "RUN"), 0) << "an ended runner starts again";
    RunnerState second = runnerState(id);
    EXPECT_EQ(second.alive, 1);
    EXPECT_NE(second.pid, first.pid);
    EXPECT_EQ(runnerCommand(id, "QUIT"), 0);
    EXPECT_EQ(runnerCommand(id, "QUIT"), 0) << "quitting an ended runner has nothing to do";
    // Three RUN and three QUIT commands make six lines; the refused second RUN is logged like the
    // others.
    EXPECT_EQ(linesStartingWith(requests_, "SERVICE_RUNONELEMENT\t127.0.0.1\t586\t" + std::to_string(id)).size(), 6u);
}

TEST_F(StandinCore, RunnerRequestsThatCannotBeServedAreRefused) {
    long failing = insertRunner("--fail");
    sql("INSERT INTO ORVLD_OBJECT (NAME, TYPE, MSP) VALUES ('shell', 'CSCMD', '/bin/sh -c true')");
    long outside = lastId();
    // The text begins with the permitted folder but resolves to /usr/bin/true, so comparing only
    // the start of the path would let it through.
    sql("INSERT INTO ORVLD_OBJECT (NAME, TYPE, MSP) VALUES ('climber', 'CSCMD', '/usr/local/bin/../../bin/true')");
    long climbing = lastId();
    sql("INSERT INTO ORVLD_OBJECT (NAME, TYPE, MSP) VALUES ('empty', 'CSCMD', '')");
    long empty = lastId();
    struct Case {
        const char* name;
        long id;
        const char* action;
    } cases[] = {
        {"no such row", 9999, "RUN"},
        {"not a runner object", 11, "RUN"},
        {"runner whose start fails", failing, "RUN"},
        {"program outside the installation's folder", outside, "RUN"},
        {"program path climbing out of the folder", climbing, "RUN"},
        {"empty command line", empty, "RUN"},
        {"runner never started", 21, "QUIT"},
        {"unknown runner action", failing, "PAUSE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the refusal is checked here, not which status is given for it.
        EXPECT_NE(runnerCommand(c.id, c.action), 0);
    }
    EXPECT_NE(request("SERVICE_RUNONELEMENT", {"127.0.0.1", "586", "21"}), 0) << "too few parameters";
    EXPECT_NE(request("SERVICE_UNKNOWN", {}), 0);
    // The failed start leaves the runner listed as ended, with alive 0; a runner that was never
    // listed would show -1.
    EXPECT_TRUE(waitUntil([&] { return runnerState(failing).alive == 0; }));
}

TEST_F(StandinCore, RunnerWithoutAStatusLineIsStoppedAndRefused) {
    long id = insertRunner("--silent");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runnerCommand(id, "RUN"), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    // The silent process must not live on after the refusal.
    EXPECT_TRUE(waitUntil([&] { return runnerState(id).alive == 0; }));
}

TEST_F(StandinCore, ClientActionNeedsASessionTokenAndAnAllowedAction) {
    attachNeighbour({{11, 11, 1}});
    // Each case spoils one part of a request. The next test shows the accepted counterparts:
    // object 11 with ON, and object 14 with SET and a value.
    struct Case {
        const char* name;
        std::string token;
        long id;
        const char* action;
        const char* value;
    } cases[] = {
        {"unknown token", "QUFBQUFBQUI=", 11, "ON", "NO-VALUE"},
        {"empty token", "NO-VALUE", 11, "ON", "NO-VALUE"},
        {"token with a trailing blank", kToken + " ", 11, "ON", "NO-VALUE"},
        {"action the type does not allow", kToken, 11, "SET", "1"},
        {"action in other letters", kToken, 11, "on", "NO-VALUE"},
        {"set without a value", kToken, 14, "SET", "NO-VALUE"},
        {"no such object", kToken, 9999, "ON", "NO-VALUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(clientAction(c.token, c.id, c.action, c.value), 0);
    }
    // A refusal must come before any change, so both objects still hold their starting value.
    EXPECT_EQ(currentValue(11), "0");
    EXPECT_EQ(currentValue(14), "0");
    EXPECT_EQ(readFile(requests_).find(kToken), std::string::npos) << "the token is never printed";
    EXPECT_EQ(readFile(log_).find(kToken), std::string::npos);
    // No runner may have been told of a change that did not happen.
    EXPECT_TRUE(linesStartingWith(requests_, "NOTIFY").empty());
}

TEST_F(StandinCore, ActionChangesTheValueAndCallsOnlyTheNeighboursRunnerOnce) {
    // Object 11 is registered itself; the dimmer 12 through its elements 13
    // (registration switched off) and 14.
    attachNeighbour({{11, 11, 1}, {12, 12, 1}, {13, 12, 0}, {14, 12, 1}});
    // The ID 7 stands behind another option here, and the other runner has 77, so neither reading
    // just the first option nor comparing only the start of the number would pick the right
    // runner.
    long mine = startRecordingRunner("mine", "loop=1|neighbour_id=7");
    long other = startRecordingRunner("other", "neighbour_id=77");
    int port = runnerState(mine).port;

    struct Case {
        long id;
        const char* action;
        const char* value;
        const char* current;
        // The fifth field of a call is the registered object, not the changed one: setting element
        // 14 is reported as object 12. Element 13 still changes its value, but its registration is
        // switched off, so no call follows.
        const char* call;  // expected call, or nullptr for none
    } cases[] = {
        {11, "ON", "NO-VALUE", "1", "SERVICE_RUNONELEMENT\t11\t127.0.0.1\tCHANGESTATUS\t11\tNO-PAYLOAD\tNO-OPTIONALS"},
        {14, "SET", "42", "42", "SERVICE_RUNONELEMENT\t14\t127.0.0.1\tCHANGESTATUS\t12\tNO-PAYLOAD\tNO-OPTIONALS"},
        {13, "ON", "NO-VALUE", "1", nullptr},
        {11, "OFF", "NO-VALUE", "0", "SERVICE_RUNONELEMENT\t11\t127.0.0.1\tCHANGESTATUS\t11\tNO-PAYLOAD\tNO-OPTIONALS"},
    };
    std::size_t calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.action);
        ASSERT_EQ(clientAction(kToken, c.id, c.action, c.value), 0);
        EXPECT_EQ(currentValue(c.id), c.current);
        if (c.call) {
            ++calls;
            // The call goes out separately from the answer to the client, so it may arrive a
            // little after clientAction has returned.
            ASSERT_TRUE(waitUntil([&] { return linesOf(dir_ + "/mine").size() == calls; }));
            EXPECT_EQ(linesOf(dir_ + "/mine").back(), c.call);
        }
        // Gives a surplus call time to arrive before the lines are counted. For element 13 this is
        // the only check that no call came.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(linesOf(dir_ + "/mine").size(), calls) << "exactly one call per change";
    }
    EXPECT_TRUE(linesOf(dir_ + "/other").empty()) << "neighbour 77 registered nothing";
    std::vector<std::string> notified = linesStartingWith(requests_, "NOTIFY");
    // Four actions but three notifications, since the change of element 13 has no enabled
    // registration.
    ASSERT_EQ(notified.size(), 3u);
    EXPECT_EQ(notified[0], "NOTIFY\t" + std::to_string(mine) + "\t" + std::to_string(port) + "\tCHANGESTATUS\t11");
    EXPECT_EQ(notified[1], "NOTIFY\t" + std::to_string(mine) + "\t" + std::to_string(port) + "\tCHANGESTATUS\t12");
    std::vector<std::string> actions = linesStartingWith(requests_, "SERVICE_RUNONELEMENT\t10.77.0.2\t");
    ASSERT_EQ(actions.size(), 4u);
    // The session token is masked in the log, while the other parameters are written as they were
    // sent.
    EXPECT_EQ(actions[0], "SERVICE_RUNONELEMENT\t10.77.0.2\t<NOT PRINTED>\t11\tON\tNO-VALUE\tNO-OPTIONALS\tNO-HASHCODE\tM2MCLIENT");
    (void)other;
}

TEST_F(StandinCore, RunnerWaitingForItsOwnActionIsCalledOnlyAfterTheAnswer) {
    // The runner sends the action itself and waits for the answer without a
    // time-out before it serves its commands endpoint: a stand-in that called
    // it before answering would wait for it forever.
    attachNeighbour({{11, 11, 1}});
    startRecordingRunner("self", "neighbour_id=7", "--act " + kToken + ":11:ON");
    // Two lines are expected: the result of the runner's own action, then the call that this
    // action caused.
    ASSERT_TRUE(waitUntil([&] { return linesOf(dir_ + "/self").size() == 2; }));
    // That the result stands first proves the order: the answer reached the runner before the call
    // did.
    EXPECT_EQ(linesOf(dir_ + "/self")[0], "ACTION\t0");
    // The 33 characters are the function (20), a tab, "11", a tab and the local address (9).
    EXPECT_EQ(linesOf(dir_ + "/self")[1].compare(0, 33, "SERVICE_RUNONELEMENT\t11\t127.0.0.1"), 0);
    EXPECT_EQ(currentValue(11), "1");
}

TEST_F(StandinCore, ControlSocketSetsValuesAndListsRunners) {
    attachNeighbour({{11, 11, 1}});
    long id = startRecordingRunner("mine", "neighbour_id=7");
    // A value set through the control socket is reported to the registered runner just like a
    // client's action, as the recorded line below confirms.
    EXPECT_EQ(control("SET 11 1"), "OK\n");
    EXPECT_EQ(currentValue(11), "1");
    ASSERT_TRUE(waitUntil([&] { return linesOf(dir_ + "/mine").size() == 1; }));
    // Everything after the ID is the value, blanks included.
    EXPECT_EQ(control("SET 14 value with blanks"), "OK\n");
    EXPECT_EQ(currentValue(14), "value with blanks");
    EXPECT_EQ(control("SET 9999 1"), "ERR no object 9999\n");
    EXPECT_EQ(control("SET eleven 1").compare(0, 4, "ERR "), 0);
    EXPECT_EQ(control("HELLO").compare(0, 4, "ERR "), 0);
    RunnerState state = runnerState(id);
    // One line per runner with ID, process, port and alive flag, then END. Just one runner was
    // started, so this is the whole answer.
    EXPECT_EQ(control("RUNNERS"), std::to_string(id) + " " + std::to_string(state.pid) + " " +
                                      std::to_string(state.port) + " 1\nEND\n");
}

TEST_F(StandinCore, MalformedRequestsAreClosedUnansweredAndBothFramingsServed) {
    // The texts announce 99 parameters and carry none, give length 9 for a value of 5 characters,
    // have a waiting time that is no number, speak another protocol, or stop before the closing
    // blank line.
    const char* malformed[] = {
        "Request: SERVICE_LOGIN\nParameter Count: 99\nWaittime: 5\n\n",
        "Request: SERVICE_LOGIN\nParameter Count: 1\nParam000 Length: 9\nParam000:\nshort\nWaittime: 5\n\n",
        "Request: SERVICE_LOGINDATARELOAD\nParameter Count: 0\nWaittime: later\n\n",
        "GET / HTTP/1.0\r\n\r\n",
        "Request: SERVICE_LOGINDATARELOAD\nParameter Count: 0\n",  // then the client closes its side
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        int fd = connectUnix(kCoreSocket);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(readAll(fd), "");
        close(fd);
    }
    std::string body = "Request: SERVICE_LOGINDATARELOAD\nParameter Count: 000\nWaittime: 5\n\n";
    char header[64];
    // The number counts the body without this header line, here 67 bytes, written as 000000067.
    std::snprintf(header, sizeof header, "LengthRequestIs: %09zu\n", body.size());
    std::string framed = header + body;
    int fd = connectUnix(kCoreSocket);
    ASSERT_GE(fd, 0);
    // The header line is 27 bytes long, so this first piece ends three bytes into the body.
    ASSERT_EQ(write(fd, framed.data(), 30), 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(fd, framed.data() + 30, framed.size() - 30), static_cast<ssize_t>(framed.size() - 30));
    EXPECT_EQ(readAll(fd), "Response Status: ORDN-000\nParameter Count: 0\n\n");
    close(fd);
    EXPECT_EQ(request("SERVICE_LOGIN", {"m2muser", shaText("m2mpass"), "127.0.0.1"}), 0) << "still serving";
}

TEST_F(StandinCore, SigtermEndsEveryRunnerAndRemovesTheSockets) {
    long id = startRecordingRunner("mine", "");
    int runner = runnerState(id).pid;
    ASSERT_GT(runner, 0);
    EXPECT_EQ(stopStandin(), 0);
    EXPECT_NE(kill(runner, 0), 0);
    struct stat info;
    EXPECT_NE(stat(kCoreSocket, &info), 0);
    EXPECT_NE(stat(kControlSocket, &info), 0);
    EXPECT_NE(readFile(log_).find("runner " + std::to_string(id) + " (process " + std::to_string(runner) +
                                  ") exited with code 0"),
              std::string::npos);
}

}  // namespace
