-- Demo content that every demo database gets, also one made before these
-- rows existed: scripts/mariadb.sh runs this file at every start, after
-- demo36.sql for a new database.  Each statement leaves existing rows alone,
-- so running it again changes nothing.

SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci;

-- Group 0 is the group every user belongs to (the administration puts each
-- new user into it).  Only groups that exist count for the rights of their
-- members, so without this row no user would get the index-field rows of
-- the archive (user 0, group 0) and the catalogue would list no field.
INSERT IGNORE INTO sys_group (groupid, groupname, `role`, flags, adpath, email)
VALUES (0, 'Alle Benutzer', '', 'enabled', NULL, NULL);

-- Every member of group 0 may list and read archive 1 and its history.
INSERT INTO sys_arcxs (arcid, userid, groupid, rights)
SELECT 1, 0, 0, 'list,read,history' FROM DUAL
WHERE EXISTS (SELECT 1 FROM sys_arc WHERE arcid = 1)
  AND NOT EXISTS (SELECT 1 FROM sys_arcxs WHERE arcid = 1 AND userid = 0 AND groupid = 0);
