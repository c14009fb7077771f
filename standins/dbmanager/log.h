// Log lines of the database-manager stand-in: standard output, one flushed
// line each, so that a test that reads the log sees every line at once.
#ifndef STANDINS_DBMANAGER_LOG_H
#define STANDINS_DBMANAGER_LOG_H

#include <string>

namespace dbstandin {

// Writes one line "<time> standin_dbmanager: <text>" and flushes it.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A statement in a form fit for the log: every quoted literal that is not a
// plain decimal number is shown as '?'.  Statements carry session tokens and
// other values of the installation, which must not reach a log in the clear;
// the shape of the statement is what helps a reader find a fault.
std::string printable_statement(const std::string& statement);

}  // namespace dbstandin

#endif
