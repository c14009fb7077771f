// The relay's db_request with no database manager listening (the fixed
// port, so inside the sandbox): the failure reaches last_error, nothing is
// read.
#include <gtest/gtest.h>

#include "centralrelay/libledger.h"

TEST(RelayLedgerDown, UnreachableManagerFailsTheRequest) {
  libledger::db_request request(libledger::DB_MANAGER_PORT, "SELECT ID FROM ORVLD_OBJECT");
  EXPECT_EQ("db_request::db_request error calling dbmanager_socket_request <308> \n",
            request.get_last_error());
  EXPECT_EQ(libledger::db_request::QUERY_SELECT, request.query_type);
  EXPECT_EQ(-1, request.get_rows_num());
  EXPECT_EQ(-1, request.get_fields_num());
  EXPECT_TRUE(request.rows.empty());
}
