-- Demo content for a schema-36 database (load after schema36.sql and
-- sp_search.sql): one archive with three index fields and one
-- administrator.

SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci;

-- Archive 1 at the top level: type 1 (archive), flags 1 (enabled).
INSERT INTO sys_arc (arcid, lgrid, arcname, tblname, flags, backpic, icon, `type`, options,
                     defdocname, storageid, duration, `interval`)
VALUES (1, 0, 'Rechnungen', 'rechnungen', 1, NULL, 0, 1, 0, NULL, 0, NULL, NULL);

-- Index fields in sys_docidx_0, added the way the administration adds
-- them: a definition row, then a column of the field type's SQL type
-- (type 0 text, 1 date and time, 8 amount).
INSERT INTO sys_addfields (addfieldid, fieldname, displayname, `type`, items, `mode`, options,
                           checkprogram, values_query, indextableid, flags, description)
VALUES (1, 'add_1', 'Rechnungsnummer', 0, NULL, 0, 1, NULL, NULL, 0, 'enabled', 'Nummer der Rechnung'),
       (2, 'add_2', 'Rechnungsdatum', 1, NULL, 0, 0, NULL, NULL, 0, 'enabled', NULL),
       (3, 'add_3', 'Betrag', 8, NULL, 0, 0, NULL, NULL, 0, 'enabled', NULL);

ALTER TABLE `sys_docidx_0` LOCK = SHARED, ADD COLUMN `add_1` VARCHAR(255) NULL;
ALTER TABLE `sys_docidx_0` LOCK = SHARED, ADD COLUMN `add_2` DateTime NULL;
ALTER TABLE `sys_docidx_0` LOCK = SHARED, ADD COLUMN `add_3` DECIMAL(15, 2) NULL;

-- The fields belong to archive 1 in this order, readable and writable.
INSERT INTO sys_addfieldxs (arcid, fieldid, userid, groupid, pos, rights)
VALUES (1, 1, 0, 0, 1, 'read,write,modify'),
       (1, 2, 0, 0, 2, 'read,write,modify'),
       (1, 3, 0, 0, 3, 'read,write,modify');

-- Administrator: flags enabled (1) + administrator (8). No password is
-- built in: an empty stored password never logs in. scripts/run-server.sh
-- sets a random one on its first start and prints it once.
INSERT INTO sys_user (userid, username, userpass, usermail, flags, displayname, `role`)
VALUES (1, 'admin', '', NULL, 'enabled,admin', 'Administrator', '');

-- Every user belongs to group 0.
INSERT INTO sys_groupuser (groupid, userid) VALUES (0, 1);

-- All 22 archive rights on archive 1 for the administrator.
INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (1, 1, 0, 4194303);
