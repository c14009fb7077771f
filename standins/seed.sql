-- The seed installation: a small home that the tests of every program may
-- rely on by its fixed IDs.  New rows of every table get IDs from 100 up.
--
--   users and groups   1 m2muser (password "m2mpass"), member of group 2
--                      2 m2mgroup (USERGROUP)
--                      3 loneuser (password "lonepass"), in no group
--   room               10 "Living room", TYPE GROUP, top level, holding:
--                      11 "Ceiling light"  on/off, rendering 1, category 1
--                      12 "Dimmer"         complex (class orvlDimmer), with
--                                          element children
--                         13 "POWER"       tag POWER, on/off, rendering 1
--                         14 "LEVEL"       tag LEVEL, 0-100, rendering 2
--                      15 "Alarm"          WITH_PERMISSION 2, related to group 2
--                      16 "Gate"           WITH_PERMISSION 2, no group relation
--                      17 "Boiler"         WITH_PERMISSION -1 (seen by nobody)
--   central relay      20 the central (its option string holds the relay's
--                         settings), parent of
--                      21 the relay's runner (CSCMD)
--   configuration      ORVL_M2M_ATTACH_ENABLE_FLAG = "1" (attaching enabled)
--   more fixtures      at the end of the file: a hidden object in the room, a
--                      complex object whose two element children share a
--                      name, and a user whose password digest holds a zero byte
--
-- Object types: GROUP (no actions), VESKOBJ ("ON|OFF") and VESKIDX ("SET").
-- The credentials are "{SHA}" + Base64(SHA-1(password)), computed with
--   printf '%s' m2mpass | openssl dgst -sha1 -binary | openssl base64

INSERT INTO ORVL_WEB_PHPCLASS (ID, CLASSNAME, IS_COMPLEX) VALUES
  (1, 'orvlGroup', 0),
  (2, 'orvlLight', 0),
  (3, 'orvlDimmer', 1),
  (4, 'orvlElement', 0),
  (5, 'orvlSwitch', 0),
  (6, 'orvlUser', 0),
  (7, 'orvlUserGroup', 0),
  (8, 'orvlClientBrowser', 0),
  (9, 'orvlScriptRunner', 0),
  (10, 'orvlZarnCentral', 0);

INSERT INTO ORVLD_OBJECT_TYPES (ID, TYPE, ALLOWED_ACTIONS) VALUES
  (1, 'GROUP', ''),
  (2, 'VESKOBJ', 'ON|OFF'),
  (3, 'VESKIDX', 'SET');

-- Items are value=>"label", separated by commas; readers turn the commas
-- into "|" with replace() in their statement.
INSERT INTO ORVLD_RENDERING (ID, NAME, HAS_OPTIONS, MIN_STATE, MAX_STATE, STEP_STATE, OPTION_LABELS) VALUES
  (1, 'On/Off', 1, 0, 1, 1, '0=>"Off",1=>"On"'),
  (2, 'Level 0-100', 0, 0, 100, 1, '');

INSERT INTO ORVL_WEB_OBJECT_CATEGORY (ID, TYPE, DESCRIPTION) VALUES
  (1, 'LIGHTS', '_ORVL_THEME_OBJECT_CATEGORY_LIGHTS');

INSERT INTO ORVL_M2M_CONFIGURATION (ID, NAME, VALUE) VALUES
  (1, 'ORVL_M2M_ATTACH_ENABLE_FLAG', '1');

INSERT INTO ORVLD_OBJECT
  (ID, NAME, MSP, TYPE, OPTIONALP, PHPCLASS, IS_REMOTABLE, IS_VISIBLE, IS_DISCOVERABLE,
   WITH_PERMISSION, ENABLE_FLAG, RENDERING_ID, CURRENT_VALUE, STATUS_ID)
VALUES
  (1, 'm2muser', '', 'USER', '', 'orvlUser', 0, 0, 0, 0, 1, -1, '', 0),
  (2, 'm2mgroup', '', 'USERGROUP', '', 'orvlUserGroup', 0, 0, 0, 0, 1, -1, '', 0),
  (3, 'loneuser', '', 'USER', '', 'orvlUser', 0, 0, 0, 0, 1, -1, '', 0),
  (10, 'Living room', '', 'GROUP', '', 'orvlGroup', 1, 1, 1, 0, 1, -1, '', 0),
  (11, 'Ceiling light', '', 'VESKOBJ', 'category=1', 'orvlLight', 1, 1, 1, 0, 1, 1, '0', 0),
  (12, 'Dimmer', '', 'VESKOBJ', 'category=1', 'orvlDimmer', 1, 1, 1, 0, 1, -1, '0', 0),
  (13, 'POWER', '', 'VESKOBJ', '', 'orvlElement', 1, 1, 1, 0, 1, 1, '0', 0),
  (14, 'LEVEL', '', 'VESKIDX', '', 'orvlElement', 1, 1, 1, 0, 1, 2, '0', 0),
  (15, 'Alarm', '', 'VESKOBJ', '', 'orvlSwitch', 1, 1, 1, 2, 1, 1, '0', 0),
  (16, 'Gate', '', 'VESKOBJ', '', 'orvlSwitch', 1, 1, 1, 2, 1, 1, '0', 0),
  (17, 'Boiler', '', 'VESKOBJ', '', 'orvlSwitch', 1, 1, 1, -1, 1, 1, '0', 0),
  (20, 'Central', '', 'ZARNCENTRAL',
   'ip_address=127.0.0.1|bridge_port=45300|kessa_port=45301', 'orvlZarnCentral',
   0, 0, 0, 0, 1, -1, '', 0),
  (21, 'Central relay runner', '/usr/local/bin/centralrelay', 'CSCMD', '', 'orvlScriptRunner',
   0, 0, 0, 0, 1, -1, '', 0);

INSERT INTO ORVLD_OBJECT_RELATION
  (ID, PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, ACCESS_MODE, ACTION, ACTION_VALUE, OPTIONAL)
VALUES
  -- Group membership and the group's right to see the alarm.
  (1, 2, 1, 'USERGROUP_RELATION', '', '', '', ''),
  (2, 2, 15, 'USERGROUP_RELATION', '', '', '', ''),
  -- What the room holds; discovery of a context takes every child of it.
  (3, 10, 11, 'GROUP_RELATION', '', '', '', ''),
  (4, 10, 12, 'GROUP_RELATION', '', '', '', ''),
  (5, 10, 15, 'GROUP_RELATION', '', '', '', ''),
  (6, 10, 16, 'GROUP_RELATION', '', '', '', ''),
  (7, 10, 17, 'GROUP_RELATION', '', '', '', ''),
  -- The dimmer's element children, tagged in the relation's option text.
  (8, 12, 13, 'COMPLEX_ELEMENT_RELATION', '', '', '', 'tag_complex_element="POWER"'),
  (9, 12, 14, 'COMPLEX_ELEMENT_RELATION', '', '', '', 'tag_complex_element="LEVEL"'),
  -- The central is the parent of the relay's runner.
  (10, 20, 21, 'ZARN_CENTRAL_RUNNER_RELATION', '', '', '', '');

INSERT INTO STANDIN_CREDENTIAL (USERNAME, SHA) VALUES
  ('m2muser', '{SHA}OlNewgtznerIkIKm4IThsp9Y1Sw='),
  ('loneuser', '{SHA}gg+bZsvilisobpCjo9g2THif5vM=');

-- New rows of every table start at 100, clear of the fixed IDs above.
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence (name, seq) VALUES
  ('ORVLD_OBJECT', 99),
  ('ORVLD_OBJECT_RELATION', 99),
  ('ORVLD_NEIGHBOUR', 99),
  ('ORVLD_OBJECT_TYPES', 99),
  ('ORVL_WEB_PHPCLASS', 99),
  ('ORVLD_RENDERING', 99),
  ('ORVL_WEB_OBJECT_CATEGORY', 99),
  ('ORVL_M2M_CONFIGURATION', 99);

-- Objects whose loads go wrong on purpose (not visible, so no discovery
-- lists them):
--   90 "Orphan"     its class has no ORVL_WEB_PHPCLASS row, so it cannot load
--   91 "Loop"       complex, and its own element child by relation 90
INSERT INTO ORVLD_OBJECT
  (ID, NAME, MSP, TYPE, OPTIONALP, PHPCLASS, IS_REMOTABLE, IS_VISIBLE, IS_DISCOVERABLE,
   WITH_PERMISSION, ENABLE_FLAG, RENDERING_ID, CURRENT_VALUE, STATUS_ID)
VALUES
  (90, 'Orphan', '', 'VESKOBJ', '', 'orvlMissingClass', 1, 0, 1, 0, 1, -1, '0', 0),
  (91, 'Loop', '', 'VESKOBJ', '', 'orvlDimmer', 1, 0, 1, 0, 1, -1, '0', 0);
INSERT INTO ORVLD_OBJECT_RELATION
  (ID, PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, ACCESS_MODE, ACTION, ACTION_VALUE, OPTIONAL)
VALUES
  (90, 91, 91, 'COMPLEX_ELEMENT_RELATION', '', '', '', 'tag_complex_element="SELF"');

-- Objects whose visibility and names test what discovery, loading and
-- actions must check:
--   18 "Hidden lamp"   in the room, discoverable but not visible: discovery
--                      of the room leaves it out
--   30 "Shutter"       complex (class orvlDimmer), not visible and in no
--                      room, with two element children of the same name:
--      31 "MOTOR"      tag UP, VESKOBJ (ON|OFF), rendering 1
--      32 "MOTOR"      tag DOWN, VESKIDX (SET), rendering 2, remotable but
--                      not discoverable: had only as the shutter's child
INSERT INTO ORVLD_OBJECT
  (ID, NAME, MSP, TYPE, OPTIONALP, PHPCLASS, IS_REMOTABLE, IS_VISIBLE, IS_DISCOVERABLE,
   WITH_PERMISSION, ENABLE_FLAG, RENDERING_ID, CURRENT_VALUE, STATUS_ID)
VALUES
  (18, 'Hidden lamp', '', 'VESKOBJ', 'category=1', 'orvlLight', 1, 0, 1, 0, 1, 1, '0', 0),
  (30, 'Shutter', '', 'VESKOBJ', '', 'orvlDimmer', 1, 0, 1, 0, 1, -1, '0', 0),
  (31, 'MOTOR', '', 'VESKOBJ', '', 'orvlElement', 1, 1, 1, 0, 1, 1, '0', 0),
  (32, 'MOTOR', '', 'VESKIDX', '', 'orvlElement', 1, 1, 0, 0, 1, 2, '0', 0);
INSERT INTO ORVLD_OBJECT_RELATION
  (ID, PARENTOBJ_ID, CHILDOBJ_ID, RELATION_WEB_TIPOLOGY, ACCESS_MODE, ACTION, ACTION_VALUE, OPTIONAL)
VALUES
  (11, 10, 18, 'GROUP_RELATION', '', '', '', ''),
  (12, 30, 31, 'COMPLEX_ELEMENT_RELATION', '', '', '', 'tag_complex_element="UP"'),
  (13, 30, 32, 'COMPLEX_ELEMENT_RELATION', '', '', '', 'tag_complex_element="DOWN"');

-- User 4 "zerouser", in no group, password "zeropass69": the third byte of its
-- SHA-1 digest is zero, so a login hash cut at the first zero byte fails.
INSERT INTO ORVLD_OBJECT
  (ID, NAME, MSP, TYPE, OPTIONALP, PHPCLASS, IS_REMOTABLE, IS_VISIBLE, IS_DISCOVERABLE,
   WITH_PERMISSION, ENABLE_FLAG, RENDERING_ID, CURRENT_VALUE, STATUS_ID)
VALUES
  (4, 'zerouser', '', 'USER', '', 'orvlUser', 0, 0, 0, 0, 1, -1, '', 0);
INSERT INTO STANDIN_CREDENTIAL (USERNAME, SHA) VALUES
  ('zerouser', '{SHA}UiUAY5pC2xCoshFWiadTuS6MzEU=');
