// dbmanager_sql_request: one SQL statement as both editions of the database
// request send it.  It lives in a source of its own so that a program that
// answers the database manager's part in its own process (the session fuzz
// target) can link its edition of this one function in place of the
// library's, the wire format of DBManagerutil.cpp staying untouched.
#include <cstring>
#include <string>

#include "libstrata/DBManagerutil.h"
#include "libstrata/memory.h"

int dbmanager_sql_request(int port, const char* type, const char* statement, char** payload) {
  std::string length = std::to_string(statement != nullptr ? strlen(statement) : 0);
  char* responseLengthLine = nullptr;
  char* status = nullptr;
  char* responseLength = nullptr;
  int result = dbmanager_socket_request(port, "DML-SQL", type, length.c_str(), statement,
                                        &responseLengthLine, &status, &responseLength, payload);
  xfree(responseLengthLine);
  xfree(status);
  xfree(responseLength);
  return result;
}
