// M2MScriptRunner: the database record of one peerlink process.
//
// A runner is a row of ORVLD_OBJECT of TYPE "CSCMD" and PHPCLASS
// "orvlScriptRunner" whose MSP column holds the command line of the process.
// No program of the system starts or stops a process itself: the core service
// starts the stored command when asked to "RUN" the object (appending
// "--id <object ID>") and stops it on "QUIT".
//
// The command line of a runner built for an attach port:
//   /usr/local/bin/peerlink [--first-run] [--noSSL] --fd <n> --listen-for-attach-on-port <port>
// "--noSSL" is written only when TLS is not wanted.
//
// Result codes: 0 success; 11 the core-service request failed; 13 database
// failure or no row; 15 the row is in the wrong state for the operation
// (already stored for an insert, not stored for an update or a delete);
// 16 the runner is not stored (core-service requests) or "--first-run" is absent.
#ifndef M2MOBJECTS_M2MSCRIPTRUNNER_H
#define M2MOBJECTS_M2MSCRIPTRUNNER_H

#include <cstdint>
#include <string>

#include "m2mobjects/m2morvldobject.h"

// The runner's STATUS_ID.  It has no named values: the only status the system
// writes is 1 (by insertOnDB), and nothing tests it.
enum runnerStatusID : std::int32_t {};

class M2MScriptRunner : public M2MOrvldObject {
public:
    static const char* const RUNNER_TYPE;          // "CSCMD"
    static const char* const RUNNER_PHPCLASS;      // "orvlScriptRunner"
    static const char* const RUNNER_NAME;          // "Open Quelt Manager runner"
    static const char* const RUNNER_OPTIONALS;     // options of a runner built for a port
    static const char* const RUNNER_EXECUTABLE;    // "/usr/local/bin/peerlink"
    static const char* const RUNNER_CALLER;        // "COMMANDLINETOOL"
    static const char* const RUNNER_REQUESTER;     // "127.0.0.1"

    M2MScriptRunner();
    // A new runner of peerlink that will listen for the attach on port.
    M2MScriptRunner(bool firstRun, int fd, int port, bool sslEnabled);
    M2MScriptRunner(std::string command, std::string optionals);
    // Reads the runner with that ID when it is 0 or more; ID -1 when that fails.
    explicit M2MScriptRunner(long id);
    // Copies the base part, the name, the process ID, the port and the status;
    // the command stays empty.  A null pointer gives a default runner.
    explicit M2MScriptRunner(M2MScriptRunner* other);

    std::string getName() const;
    void setName(const std::string& name);
    runnerStatusID getStatusID() const;
    void setStatusID(runnerStatusID status);
    int getPID() const;
    void setPID(int pid);
    int getPort() const;
    void setPort(int port);
    std::string getCommand() const;
    void setCommand(const std::string& command);

    int insertOnDB();
    int updateOnDB();
    int readFromDB(int id);
    int deleteFromDB();

    // Removes " --first-run" (its first occurrence) and updates the row.
    int removeFirstRunParameter();
    // Stops and deletes every other runner whose "neighbour_id" item equals
    // neighbourID exactly; 0 also when there is none.  13 when the search or
    // the read of one of them failed in the database (then none is stopped)
    // or when the delete of one of them failed (the others are stopped and
    // deleted all the same).
    int deleteOtherRunnerForNeighbour(long neighbourID);

    // The second argument of run and quit is not used: both always send the
    // caller tag "COMMANDLINETOOL" from the address "127.0.0.1".
    int run(std::string sessionID, std::string caller);
    int quit(std::string sessionID, std::string caller);
    int executeOrdanCommand(std::string ip, std::string sessionID, std::string action,
                            std::string caller);

private:
    std::string name;
    runnerStatusID statusID;
    int pid;
    int port;
    std::string command;

    void setFixedTexts();
};

#endif
