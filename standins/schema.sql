-- Tables of the installation's database as the M2M programs read and write
-- them, for the database-manager stand-in (SQLite).
--
-- Row IDs are INTEGER PRIMARY KEY AUTOINCREMENT so that the ID of a deleted
-- row (a runner, a client browser, a neighbour) is never handed out again:
-- option strings and relation rows elsewhere may still name it.  Every column
-- has a default, so an insert that names only a few columns works.  Flags and
-- IDs are INTEGER; a flag written as '1' is stored as the number 1, and the
-- statements that compare it with '1' still match.

-- One row per object of the installation; TYPE tells the kind.
CREATE TABLE ORVLD_OBJECT (
  ID              INTEGER PRIMARY KEY AUTOINCREMENT,
  NAME            TEXT    DEFAULT '',
  MSP             TEXT    DEFAULT '',
  TYPE            TEXT    DEFAULT '',
  OPTIONALP       TEXT    DEFAULT '',
  PHPCLASS        TEXT    DEFAULT '',
  IS_REMOTABLE    INTEGER DEFAULT 0,
  IS_VISIBLE      INTEGER DEFAULT 0,
  IS_DISCOVERABLE INTEGER DEFAULT 0,
  -- 0: every user; above 0: users of a related group; below 0: nobody.
  WITH_PERMISSION INTEGER DEFAULT 0,
  ENABLE_FLAG     INTEGER DEFAULT 1,
  -- -1: the object has no rendering.
  RENDERING_ID    INTEGER DEFAULT -1,
  CURRENT_VALUE   TEXT    DEFAULT '',
  STATUS_ID       INTEGER DEFAULT 0,
  -- A runner keeps its process ID here and its commands port in MIN_VALUE.
  VALUES_TYPE     TEXT    DEFAULT '',
  MIN_VALUE       TEXT    DEFAULT '',
  MAX_VALUE       TEXT    DEFAULT ''
);

-- One row per relation between two objects.
CREATE TABLE ORVLD_OBJECT_RELATION (
  ID                    INTEGER PRIMARY KEY AUTOINCREMENT,
  PARENTOBJ_ID          INTEGER DEFAULT -1,
  CHILDOBJ_ID           INTEGER DEFAULT -1,
  RELATION_WEB_TIPOLOGY TEXT    DEFAULT '',
  ACCESS_MODE           TEXT    DEFAULT '',
  ACTION                TEXT    DEFAULT '',
  ACTION_VALUE          TEXT    DEFAULT '',
  OPTIONAL              TEXT    DEFAULT '',
  -- A registration is written without this column and starts enabled.
  ENABLE_FLAG           INTEGER DEFAULT 1
);
CREATE INDEX ORVLD_OBJECT_RELATION_PARENT ON ORVLD_OBJECT_RELATION (PARENTOBJ_ID);
CREATE INDEX ORVLD_OBJECT_RELATION_CHILD ON ORVLD_OBJECT_RELATION (CHILDOBJ_ID);

-- One row per neighbour controller, found by HOST_UID.  A new neighbour is
-- disabled until the web interface enables it.
CREATE TABLE ORVLD_NEIGHBOUR (
  ID               INTEGER PRIMARY KEY AUTOINCREMENT,
  PRODUCTOR_TAG_ID TEXT    DEFAULT '',
  SOFTWARE_VERSION TEXT    DEFAULT '',
  HOST_IP_ADDRESS  TEXT    DEFAULT '',
  HOST_PORT        INTEGER DEFAULT -1,
  HOST_STATUS      TEXT    DEFAULT 'OFFLINE',
  HOST_UID         TEXT    DEFAULT '',
  HOST_NAME        TEXT    DEFAULT '',
  HOST_OPTIONALS   TEXT    DEFAULT '',
  ENABLE_FLAG      INTEGER DEFAULT 0,
  LAST_ACCESS      INTEGER DEFAULT 0,
  USE_SSL          INTEGER DEFAULT 0
);

-- The allowed actions of an object type, joined by "|".
CREATE TABLE ORVLD_OBJECT_TYPES (
  ID              INTEGER PRIMARY KEY AUTOINCREMENT,
  TYPE            TEXT    DEFAULT '',
  ALLOWED_ACTIONS TEXT    DEFAULT ''
);

-- Web-interface classes; the objects of a complex class have element children.
CREATE TABLE ORVL_WEB_PHPCLASS (
  ID         INTEGER PRIMARY KEY AUTOINCREMENT,
  CLASSNAME  TEXT    DEFAULT '',
  IS_COMPLEX INTEGER DEFAULT 0
);

-- Value presentations.  OPTION_LABELS is a comma-separated list of items
-- value=>"label".  The bounds are NUMERIC so that whole numbers read back
-- without a fraction and fractions keep theirs.
CREATE TABLE ORVLD_RENDERING (
  ID            INTEGER PRIMARY KEY AUTOINCREMENT,
  NAME          TEXT    DEFAULT '',
  HAS_OPTIONS   INTEGER DEFAULT 0,
  MIN_STATE     NUMERIC DEFAULT 0,
  MAX_STATE     NUMERIC DEFAULT 0,
  STEP_STATE    NUMERIC DEFAULT 1,
  OPTION_LABELS TEXT    DEFAULT ''
);

-- Object categories; a description may begin with the theme prefix
-- "_ORVL_THEME_OBJECT_CATEGORY_".
CREATE TABLE ORVL_WEB_OBJECT_CATEGORY (
  ID          INTEGER PRIMARY KEY AUTOINCREMENT,
  TYPE        TEXT    DEFAULT '',
  DESCRIPTION TEXT    DEFAULT ''
);

-- Settings of the M2M services by name.
CREATE TABLE ORVL_M2M_CONFIGURATION (
  ID    INTEGER PRIMARY KEY AUTOINCREMENT,
  NAME  TEXT    DEFAULT '' UNIQUE,
  VALUE TEXT    DEFAULT ''
);

-- The credentials that the core-service stand-in checks a login against:
-- SHA is "{SHA}" followed by the Base64 text of the SHA-1 digest of the
-- password.  Only the core stand-in reads this table.
CREATE TABLE STANDIN_CREDENTIAL (
  USERNAME TEXT PRIMARY KEY NOT NULL,
  SHA      TEXT    DEFAULT ''
);
