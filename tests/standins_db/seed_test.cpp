// The seed installation read the way the programs read it: statements of the
// shapes the object model, the attach check and the relay send, through
// libledger::db_request on the fixed port 45168, so this runs in the sandbox
// with a stand-in of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "libledger/libledger.h"
#include "tests/standins_db/standin_process.h"

namespace {

using standintest::StandinProcess;
using standintest::TempFolder;

struct Table {
  std::string header;             // column names joined by "|"
  std::vector<std::string> rows;  // each row's values joined by "|", sorted
};

// A refused statement is recorded as a non-fatal failure and yields an empty table, so the caller
// carries on; callers that index into rows assert their count first. A statement that merely finds
// nothing is expected to yield its header still.
Table run(const std::string& statement) {
  Table table;
  libledger::db_request request(45168, statement.c_str());
  const char* error = request.get_last_error();
  EXPECT_EQ(error, nullptr) << statement << ": " << (error ? error : "");
  if (error) return table;
  for (auto& column : request.columns) {
    table.header += (table.header.empty() ? "" : "|") + std::string(column.second);
  }
  for (auto& row : request.rows) {
    std::string line;
    for (size_t i = 0; i < row.second.items.size(); ++i) {
      const char* value = row.second.items[i].data;
      // The separator depends on the index, so an empty first value still gets its bar. Null data
      // becomes "<null>" to keep it apart from an empty string: the expected "GROUP|" means an
      // empty second value. Bars inside a value are not escaped, so "VESKOBJ|ON|OFF" is two
      // columns, the second being "ON|OFF".
      line += (i ? "|" : "") + std::string(value ? value : "<null>");
    }
    table.rows.push_back(line);
  }
  // The statements name no ORDER BY, so sorting makes the comparison independent of the order of
  // the reply. It goes by characters, not numbers: "10|x" comes before "2|x", and expected rows
  // must be listed that way.
  std::sort(table.rows.begin(), table.rows.end());
  return table;
}

class SeedInstallation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed ASSERT only returns from this function, leaving both pointers null; SetUp sees that
    // and skips each test.
    ASSERT_STREQ(std::getenv("M2M_SANDBOX"), "1") << "needs the sandbox (fixed port 45168)";
    folder_ = new TempFolder();
    standin_ = new StandinProcess(folder_->path() + "/orvl.db", folder_->path() + "/log",
                                  std::vector<int>());
    ASSERT_TRUE(standin_->started()) << standin_->log();
  }
  static void TearDownTestSuite() {
    // The process goes first, since its database and log lie in the folder that is removed next.
    // Both deletes do nothing when the setup stopped before creating the objects.
    delete standin_;
    delete folder_;
  }
  void SetUp() override {
    // The null test must come first, as started() is called through the pointer. Skipping in SetUp
    // also keeps the test body from running.
    if (!standin_ || !standin_->started()) GTEST_SKIP() << "stand-in not running";
  }

  static TempFolder* folder_;
  static StandinProcess* standin_;
};

TempFolder* SeedInstallation::folder_ = nullptr;
StandinProcess* SeedInstallation::standin_ = nullptr;

// One statement with its whole expected result: an extra, missing or differently ordered column
// fails as much as a wrong row. An empty rows list means that the header comes back with no rows
// under it.
struct SeedCase {
  const char* name;
  const char* statement;
  const char* header;
  std::vector<std::string> rows;  // sorted
};

// The cases show one small tree from several sides: group 10 holds 11, 12, 15, 16 and 17, while 13
// and 14 belong to 12 and so are absent from the room's list. No formatting is applied to the
// statements, so '%%' is sent as written, and LIKE matches it like a single '%'. COUNT(*) yields a
// row even when nothing matches, hence "0|" for the address search, whereas IN () expects no rows.
const SeedCase kReadCases[] = {
    {"top level of the installation",
     "SELECT O.ID AS OBJECT_ID, O.WITH_PERMISSION AS WITH_PERMISSION FROM ORVLD_OBJECT AS O "
     "WHERE O.IS_VISIBLE='1' AND O.IS_DISCOVERABLE='1' AND O.TYPE='GROUP';",
     "OBJECT_ID|WITH_PERMISSION", {"10|0"}},
    {"what the room holds",
     "SELECT O.ID AS OBJECT_ID, O.WITH_PERMISSION AS WITH_PERMISSION FROM ORVLD_OBJECT AS O "
     "WHERE O.IS_VISIBLE='1' AND O.IS_DISCOVERABLE='1' AND O.ID IN "
     "(SELECT R.CHILDOBJ_ID FROM ORVLD_OBJECT_RELATION AS R WHERE R.PARENTOBJ_ID='10');",
     "OBJECT_ID|WITH_PERMISSION", {"11|0", "12|0", "15|2", "16|2", "17|-1"}},
    {"complex object row",
     "SELECT O.ID AS ID, O.TYPE AS TYPE, O.PHPCLASS AS PHPCLASS, O.OPTIONALP AS OPTIONALS, "
     "O.ENABLE_FLAG AS ENABLE_FLAG, O.NAME AS NAME, O.RENDERING_ID AS RENDERING_ID, "
     "O.CURRENT_VALUE AS CURRENT_VALUE, P.IS_COMPLEX AS IS_COMPLEX FROM ORVLD_OBJECT AS O "
     "JOIN ORVL_WEB_PHPCLASS AS P ON P.CLASSNAME=O.PHPCLASS WHERE O.ID='12' AND "
     "O.IS_DISCOVERABLE='1';\n",
     "ID|TYPE|PHPCLASS|OPTIONALS|ENABLE_FLAG|NAME|RENDERING_ID|CURRENT_VALUE|IS_COMPLEX",
     {"12|VESKOBJ|orvlDimmer|category=1|1|Dimmer|-1|0|1"}},
    {"element child loaded as remotable",
     "SELECT O.ID AS ID, O.NAME AS NAME, O.RENDERING_ID AS RENDERING_ID, P.IS_COMPLEX AS "
     "IS_COMPLEX FROM ORVLD_OBJECT AS O JOIN ORVL_WEB_PHPCLASS AS P ON P.CLASSNAME=O.PHPCLASS "
     "WHERE O.ID='14' AND O.IS_REMOTABLE='1';\n",
     "ID|NAME|RENDERING_ID|IS_COMPLEX", {"14|LEVEL|2|0"}},
    {"element children with their tags",
     "SELECT R.CHILDOBJ_ID AS CHILDOBJ_ID, R.OPTIONAL AS OPTIONAL FROM ORVLD_OBJECT_RELATION AS R "
     "WHERE R.PARENTOBJ_ID='12' AND R.OPTIONAL LIKE '%%tag_complex_element%%';\n",
     "CHILDOBJ_ID|OPTIONAL",
     {"13|tag_complex_element=\"POWER\"", "14|tag_complex_element=\"LEVEL\""}},
    {"allowed actions of the types",
     "SELECT T.TYPE AS TYPE, T.ALLOWED_ACTIONS AS ALLOWED_ACTIONS FROM ORVLD_OBJECT_TYPES AS T;\n",
     "TYPE|ALLOWED_ACTIONS", {"GROUP|", "VESKIDX|SET", "VESKOBJ|ON|OFF"}},
    {"on/off rendering with its labels",
     "SELECT O.ID AS ID, O.NAME AS NAME, O.HAS_OPTIONS AS MODE, O.MIN_STATE AS MIN, "
     "O.MAX_STATE AS MAX, O.STEP_STATE AS STEP, O.NAME AS NAME, "
     "replace(O.OPTION_LABELS, ',', '|') AS OPTION_LABELS FROM ORVLD_RENDERING AS O "
     "WHERE O.ID='1';",
     "ID|NAME|MODE|MIN|MAX|STEP|NAME|OPTION_LABELS", {"1|On/Off|1|0|1|1|0=>\"Off\"|1=>\"On\""}},
    {"level rendering without options",
     "SELECT O.ID AS ID, O.HAS_OPTIONS AS MODE, O.MIN_STATE AS MIN, O.MAX_STATE AS MAX, "
     "O.STEP_STATE AS STEP, replace(O.OPTION_LABELS, ',', '|') AS OPTION_LABELS "
     "FROM ORVLD_RENDERING AS O WHERE O.ID='2';",
     "ID|MODE|MIN|MAX|STEP|OPTION_LABELS", {"2|0|0|100|1|"}},
    {"category",
     "SELECT O.ID AS ID, O.TYPE AS TYPE, O.DESCRIPTION AS DESCRIPTION "
     "FROM ORVL_WEB_OBJECT_CATEGORY AS O WHERE O.ID='1';",
     "ID|TYPE|DESCRIPTION", {"1|LIGHTS|_ORVL_THEME_OBJECT_CATEGORY_LIGHTS"}},
    {"users by name",
     "SELECT O.ID AS ID, O.NAME AS USERNAME FROM ORVLD_OBJECT AS O "
     "WHERE O.NAME IN ('m2muser', 'loneuser', 'm2mgroup') AND O.TYPE='USER';",
     "ID|USERNAME", {"1|m2muser", "3|loneuser"}},
    {"groups of m2muser",
     "SELECT R.PARENTOBJ_ID AS ID FROM ORVLD_OBJECT_RELATION AS R WHERE R.CHILDOBJ_ID='1' AND "
     "R.RELATION_WEB_TIPOLOGY='USERGROUP_RELATION';",
     "ID", {"2"}},
    {"loneuser has no group",
     "SELECT R.PARENTOBJ_ID AS ID FROM ORVLD_OBJECT_RELATION AS R WHERE R.CHILDOBJ_ID='3' AND "
     "R.RELATION_WEB_TIPOLOGY='USERGROUP_RELATION';",
     "ID", {}},
    {"the group",
     "SELECT O.ID AS ID, O.NAME AS NAME FROM ORVLD_OBJECT AS O WHERE O.ID='2' AND "
     "O.TYPE='USERGROUP';",
     "ID|NAME", {"2|m2mgroup"}},
    {"group 2 may see the alarm",
     "SELECT COUNT(*) AS COUNT FROM ORVLD_OBJECT_RELATION AS R WHERE R.CHILDOBJ_ID='15' AND "
     "R.RELATION_WEB_TIPOLOGY='USERGROUP_RELATION' AND R.PARENTOBJ_ID IN (2);",
     "COUNT", {"1"}},
    {"group 2 may not see the gate",
     "SELECT COUNT(*) AS COUNT FROM ORVLD_OBJECT_RELATION AS R WHERE R.CHILDOBJ_ID='16' AND "
     "R.RELATION_WEB_TIPOLOGY='USERGROUP_RELATION' AND R.PARENTOBJ_ID IN (2);",
     "COUNT", {"0"}},
    {"attaching is enabled",
     "SELECT VALUE FROM ORVL_M2M_CONFIGURATION WHERE NAME='ORVL_M2M_ATTACH_ENABLE_FLAG';",
     "VALUE", {"1"}},
    {"the central of the relay runner",
     "SELECT O.ID, O.NAME, O.OPTIONALP FROM ORVLD_OBJECT O, ORVLD_OBJECT_RELATION RO WHERE "
     "RO.PARENTOBJ_ID=O.ID AND RO.CHILDOBJ_ID=21 AND "
     "RO.RELATION_WEB_TIPOLOGY='ZARN_CENTRAL_RUNNER_RELATION'",
     "ID|NAME|OPTIONALP", {"20|Central|ip_address=127.0.0.1|bridge_port=45300|kessa_port=45301"}},
    {"address search without a match",
     "SELECT COUNT(*) AS RECCOUNT, O.ID AS ID FROM ORVLD_OBJECT AS O WHERE "
     "O.MSP='10.77.0.2' AND O.IS_REMOTABLE='1';",
     "RECCOUNT|ID", {"0|"}},
    {"current values",
     "SELECT ID, CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID IN (12,13,14);\n",
     "ID|CURRENT_VALUE", {"12|0", "13|0", "14|0"}},
    {"current values of an empty list",
     "SELECT ID, CURRENT_VALUE FROM ORVLD_OBJECT WHERE ID IN ();\n",
     "ID|CURRENT_VALUE", {}},
};

TEST_F(SeedInstallation, ReadsAsTheProgramsReadIt) {
  // The checks are EXPECTs, so one mismatch does not hide the cases after it.
  for (const SeedCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    Table table = run(c.statement);
    EXPECT_EQ(table.header, c.header);
    EXPECT_EQ(table.rows, c.rows);
  }
}

// The credentials are the "{SHA}" hashes that the core stand-in compares
// with what SERVICE_LOGIN brings.
TEST_F(SeedInstallation, CredentialsHoldTheShaOfThePasswords) {
  auto sha = [](const std::string& password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(password.data(), password.size(), digest, &digestLength, EVP_sha1(), nullptr);
    // A SHA-1 digest has 20 bytes, which Base64 turns into 28 characters; with the terminating NUL
    // that EVP_EncodeBlock adds, 29 of the 64 bytes are used.
    unsigned char text[64];
    int length = EVP_EncodeBlock(text, digest, static_cast<int>(digestLength));
    return "{SHA}" + std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  };
  Table table = run("SELECT USERNAME, SHA FROM STANDIN_CREDENTIAL;");
  EXPECT_EQ(table.rows, (std::vector<std::string>{"loneuser|" + sha("lonepass"),
                                                  "m2muser|" + sha("m2mpass"),
                                                  "zerouser|" + sha("zeropass69")}));
}

// Rows the programs add: the runner of peerhub and a neighbour, each read
// back the way its class reads it.  New IDs start at 100.
TEST_F(SeedInstallation, NewRowsAsTheProgramsWriteThem) {
  // Both statements go in one request, and the single row expected back is the SELECT's, carrying
  // the ID that the INSERT was given.
  Table runner = run(
      "INSERT INTO ORVLD_OBJECT (NAME, TYPE, STATUS_ID, MSP, OPTIONALP, PHPCLASS) VALUES "
      "('Open Quelt Manager runner', 'CSCMD', '1', '/usr/local/bin/peerlink --first-run', "
      "'loop=1|timer=0|startup=1|interpreter=c', 'orvlScriptRunner');"
      "SELECT last_insert_rowid() AS ID;");
  // Fatal, because rows[0] below would be read out of range on an empty table.
  ASSERT_EQ(runner.rows.size(), 1u);
  const std::string id = runner.rows[0];
  EXPECT_GE(std::atol(id.c_str()), 100);

  Table read = run("SELECT O.ID AS ID, O.NAME AS NAME, O.TYPE AS TYPE, O.STATUS_ID AS STATUS_ID, "
                   "O.VALUES_TYPE AS PID, O.MIN_VALUE AS ORVLD_PORT, O.MSP AS COMMAND, "
                   "O.OPTIONALP AS OPTIONALS, O.PHPCLASS AS PHPCLASS FROM ORVLD_OBJECT AS O "
                   "WHERE O.ID='" + id + "' AND O.TYPE='CSCMD';\n");
  // The INSERT sets neither VALUES_TYPE nor MIN_VALUE, so PID and ORVLD_PORT are expected empty:
  // status "1", two empty values and the command join to "1|||/usr/local/bin/peerlink".
  EXPECT_EQ(read.rows, (std::vector<std::string>{
                           id + "|Open Quelt Manager runner|CSCMD|1|||/usr/local/bin/peerlink "
                                "--first-run|loop=1|timer=0|startup=1|interpreter=c|"
                                "orvlScriptRunner"}));

  Table neighbour = run(
      "INSERT INTO ORVLD_NEIGHBOUR (PRODUCTOR_TAG_ID, SOFTWARE_VERSION, HOST_IP_ADDRESS, "
      "HOST_PORT, HOST_STATUS, HOST_UID, HOST_NAME, HOST_OPTIONALS, ENABLE_FLAG, LAST_ACCESS, "
      "USE_SSL) VALUES ('acme', '1.0', '10.77.0.2', '45400', 'ONLINE', 'uid-7', 'peer', "
      "'NO-VALUE', '0', '1700000000', '1');SELECT last_insert_rowid() AS ID;");
  ASSERT_EQ(neighbour.rows.size(), 1u);
  // NL.* takes the columns in the order of the table itself, so the header check pins that order,
  // with ID first although the INSERT does not name it.
  Table row = run("SELECT NL.* FROM ORVLD_NEIGHBOUR NL WHERE NL.HOST_UID='uid-7';");
  EXPECT_EQ(row.header,
            "ID|PRODUCTOR_TAG_ID|SOFTWARE_VERSION|HOST_IP_ADDRESS|HOST_PORT|HOST_STATUS|HOST_UID|"
            "HOST_NAME|HOST_OPTIONALS|ENABLE_FLAG|LAST_ACCESS|USE_SSL");
  EXPECT_EQ(row.rows, (std::vector<std::string>{neighbour.rows[0] +
                                                "|acme|1.0|10.77.0.2|45400|ONLINE|uid-7|peer|"
                                                "NO-VALUE|0|1700000000|1"}));

  // A registration is written without ENABLE_FLAG and starts enabled.
  run("INSERT INTO ORVLD_OBJECT_RELATION (PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, "
      "ACCESS_MODE, ACTION, ACTION_VALUE) VALUES ('12', '" + id +
      "', 'REMOTABLE_LOGIC_IMPLICIT_RELATION', 'READ-WRITE', 'M2M_CHANGESTATUS', '12');");
  // The object was created by this test, so its ID as the child singles out the relation just
  // written.
  Table flag = run("SELECT ENABLE_FLAG AS F FROM ORVLD_OBJECT_RELATION WHERE CHILDOBJ_ID='" + id +
                   "';");
  EXPECT_EQ(flag.rows, (std::vector<std::string>{"1"}));
}

}  // namespace
