// The runtime's requests when neither the database manager nor the core
// service is running.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libledger/libledger.h"
#include "libnucleus/libnucleus.h"
#include "libstrata/Cstylecode.h"
#include "m2mcommon/M2Mutil.h"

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

}  // namespace
