// The start of peerlink and peerhub up to their start-up status line: the
// version printed for "-v", the gateway handler made and initialised, the
// status line printed and flushed, and the libraries' version lines.
#include "m2mcommon/m2mstartup.h"

#include <strings.h>

#include <cstdio>

#include "libledger/libledger.h"
#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"

bool m2m_printversionifasked(int argc, char** argv, const char* version)
{
    if (argc != 2 || strcasecmp(argv[1], "-v") != 0) {
        return false;
    }
    std::printf("Version: %s\n", version);
    return true;
}

void m2m_printstatusline(int status, int port)
{
    std::printf("%d,%d\n", status, port);
    std::fflush(stdout);
}

gtwhandlernamespace::GtwHandler* m2m_startgatewayhandler(int argc, char** argv)
{
    gtwhandlernamespace::GtwHandler* handler = new gtwhandlernamespace::GtwHandler(argc, argv);
    if (handler->getLastError() != nullptr) {
        std::printf("%d,%d\n %s", -1, -1, handler->getLastError());
        std::fflush(stdout);
        delete handler;
        return nullptr;
    }
    if (handler->initialize() != 0) {
        m2m_printstatusline(-1, -1);
        delete handler;
        return nullptr;
    }
    return handler;
}

void m2m_loglibraryversions()
{
    char* strataVersion = libstrata_get_version();
    logged_info("Versione libstrata <%s>", strataVersion != nullptr ? strataVersion : "");
    xfree(strataVersion);
    logged_info("Versione libportal <%s>", gtwhandlernamespace::GtwHandler::getVersion());
    logged_info("Versione libledger <%s>", libledger::db_request::get_version());
}
