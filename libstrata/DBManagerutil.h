// Client of the database-manager line protocol: one SQL statement per TCP
// connection to 127.0.0.1.  The wire format is written and read in
// DBManagerutil.cpp only.
#ifndef LIBSTRATA_DBMANAGERUTIL_H
#define LIBSTRATA_DBMANAGERUTIL_H

#include <stddef.h>

// Results of dbmanager_socket_request.
#define DBMANAGER_OK 0
#define DBMANAGER_NO_CONNECTION 308
#define DBMANAGER_NOT_SUPPORTED 309
#define DBMANAGER_SEND_FAILED 310
#define DBMANAGER_READ_FAILED 311

// The status text and row count of a SELECT reply.
typedef struct queryresults {
  char* status;  // owned; NULL at first
  int rows;      // -1 at first
} queryresults;

// One exchange with the database manager on 127.0.0.1 at port.  On 0 it
// stores four new texts that the caller frees: the response's first line,
// the status "ORDN-000", the payload length as decimal text and the payload
// from "Response: " on.  Nothing is stored on a failure (308 to 311).
int dbmanager_socket_request(int port, const char* function, const char* type,
                             const char* payloadLength, const char* statement,
                             char** responseLengthLine, char** status,
                             char** responseLength, char** payload);

// One SQL statement of the given type word ("SELECT", "INSERT", ...) sent as
// "DML-SQL" with its length: the result of dbmanager_socket_request, and on 0
// the payload as a new text that the caller frees (the other texts of the
// reply are released here).  Both editions of the database request use it.
int dbmanager_sql_request(int port, const char* type, const char* statement, char** payload);

// The exchange of dbmanager_socket_request on a descriptor that is connected
// already: writes the composed request of requestLength bytes and reads the
// reply.  On 0 it stores the response's first line, the payload length as
// decimal text and the payload (new texts); 310 or 311 otherwise.  The reply
// reader can so be driven from a socket pair, without a database manager.
int dbmanager_exchange(int descriptor, const char* function, const char* request,
                       size_t requestLength, char** responseLengthLine, char** responseLength,
                       char** payload);

queryresults* queryresultsinit();
// -1 for NULL; otherwise frees the status text and the record, 0.
int queryresultsfree(queryresults* record);

#endif
