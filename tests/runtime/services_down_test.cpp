// The runtime's requests when neither the database manager nor the core
// service is running, and against a canned core service on its socket.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libledger/libledger.h"
#include "libnucleus/libnucleus.h"
#include "libstrata/Cstylecode.h"
#include "m2mcommon/M2Mutil.h"
#include "tests/strata/canned_server.h"

namespace {

std::vector<std::string> loggedLines;
void captureLogLine(int, const char* text) { loggedLines.push_back(text); }

TEST(ServicesDown, DatabaseManager) {
    strata_syslog_sink = captureLogLine;
    libledger::db_request request(45168, "SELECT 1 AS ONE;");
    EXPECT_STREQ("db_request::db_request error calling dbmanager_socket_request <308>", request.get_last_error());
    EXPECT_EQ(-1, request.get_rows_num());
    EXPECT_EQ(-1, request.get_fields_num());

    loggedLines.clear();
    EXPECT_FALSE(m2m_attachlisteningisenabled(M2M_CONFIGURATION_TABLE, M2M_ATTACH_ENABLE_FLAG, "1"));
    ASSERT_FALSE(loggedLines.empty());
    EXPECT_EQ("M2Mutil->m2m_attachlisteningisenabled query error from tarn server: "
              "db_request::db_request error calling dbmanager_socket_request <308>",
              loggedLines.back());
    EXPECT_FALSE(m2m_neighbouralreadyexists("10.77.0.2", nullptr));
}

TEST(ServicesDown, CoreService) {
    libnucleus::core_request request(libnucleus::CORE_SERVICE_SOCKET_PATH, "SERVICE_LOGIN");
    request.set_coreservicerequestparameter("m2muser");
    EXPECT_EQ(-1, request.run());
    EXPECT_STREQ("core_request::run error calling ordan_request <6>", request.get_last_error());
    EXPECT_EQ(0, request.get_coreserviceresponseparametersnumber());
}

// A refused call whose answer carries parameters keeps none of them; in the
// sanitizer build the leak checker sees any that are not released.
TEST(CannedCoreService, RefusalWithParameters) {
    mkdir("/tmp/orvl_variables", 0755);
    mkdir("/tmp/orvl_variables/sockets", 0755);
    std::unique_ptr<CannedServer> service(CannedServer::unix_at(libnucleus::CORE_SERVICE_SOCKET_PATH));
    service->serve({"Response Status: ORDN-005\nParameter Count: 1\nParam000 Length: 6\nParam000:\nreason\n\n"});

    libnucleus::core_request request(libnucleus::CORE_SERVICE_SOCKET_PATH, "SERVICE_LOGIN");
    request.set_coreservicerequestparameter("m2muser");
    EXPECT_EQ(-1, request.run());
    EXPECT_STREQ("core_request::run error calling ordan_request <5>", request.get_last_error());
    EXPECT_EQ(0, request.get_coreserviceresponseparametersnumber());
    EXPECT_NE(std::string::npos, service->request().find("Request: SERVICE_LOGIN\n"));
    unlink(libnucleus::CORE_SERVICE_SOCKET_PATH);
}

}  // namespace
