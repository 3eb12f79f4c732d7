-- The rights of a profile's search account ("suuser"/"supass" of the
-- profile, the account of the desktop program SeekDesk) on the profile's
-- database: what the desktop's resubmission watch needs, and nothing else.
--
--   EXECUTE on the procedure sp_search_watch (sp_search_watch.sql): the ids
--           of a user's open resubmissions, nothing of their content
--   SELECT  on the columns userid and username of sys_user: the watch finds
--           its user by name
--
-- The account never runs sp_search (which searches as whatever user it is
-- given) and reads no table beyond these columns: the server searches
-- through the profile's application account.
--
-- Run by an account that may grant and read the grant tables (the
-- database server's administrator), after the procedures are loaded (a
-- procedure that is loaded again loses its grants), with
--
--   SET @vk_db = '<database>', @vk_account = '<search account>';
--
-- before it (scripts/mariadb.sh, velkorn-setup and the tests do so). For
-- every host the account exists at, it first takes away whatever the
-- account holds on this database (rights on the whole database, on tables
-- and their columns, on routines), then grants the rights above, so it can
-- run again at every start or upgrade, and an installation made by an
-- earlier version loses what that one gave (EXECUTE on sp_search, SELECT
-- on sys_timer, sys_holiday, sys_arc, sys_arcxs and sys_groupuser). Rights
-- granted on a name pattern (`velkorn\_%`.*) are not touched.

DELIMITER //
BEGIN NOT ATOMIC
  DECLARE v_db TEXT;
  DECLARE v_list LONGTEXT;
  DECLARE v_i INT DEFAULT 0;
  IF COALESCE(@vk_db, '') = '' OR COALESCE(@vk_account, '') = '' THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'search_grants.sql: set @vk_db and @vk_account first';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM mysql.user WHERE `User` = @vk_account) THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'search_grants.sql: no such account';
  END IF;
  SET v_db = CONCAT('`', REPLACE(@vk_db, '`', '``'), '`');
  -- Every statement first, then run them: the statements change the very
  -- tables they are read from.
  SELECT JSON_ARRAYAGG(s ORDER BY step) INTO v_list FROM (
      SELECT CONCAT('REVOKE ALL PRIVILEGES ON ', v_db, '.* FROM ', QUOTE(`User`), '@', QUOTE(`Host`)) AS s, 1 AS step
        FROM mysql.db WHERE `Db` = @vk_db AND `User` = @vk_account
      UNION ALL
      SELECT CONCAT('REVOKE GRANT OPTION ON ', v_db, '.* FROM ', QUOTE(`User`), '@', QUOTE(`Host`)), 0
        FROM mysql.db WHERE `Db` = @vk_db AND `User` = @vk_account AND `Grant_priv` = 'Y'
      UNION ALL
      SELECT CONCAT('REVOKE ALL PRIVILEGES ON ', v_db, '.`', REPLACE(`Table_name`, '`', '``'), '` FROM ',
                    QUOTE(`User`), '@', QUOTE(`Host`)), 1
        FROM mysql.tables_priv WHERE `Db` = @vk_db AND `User` = @vk_account
      UNION ALL
      SELECT CONCAT('REVOKE GRANT OPTION ON ', v_db, '.`', REPLACE(`Table_name`, '`', '``'), '` FROM ',
                    QUOTE(`User`), '@', QUOTE(`Host`)), 0
        FROM mysql.tables_priv WHERE `Db` = @vk_db AND `User` = @vk_account AND FIND_IN_SET('Grant', `Table_priv`) > 0
      UNION ALL
      SELECT CONCAT('REVOKE ALL PRIVILEGES ON ', `Routine_type`, ' ', v_db, '.`', REPLACE(`Routine_name`, '`', '``'),
                    '` FROM ', QUOTE(`User`), '@', QUOTE(`Host`)), 1
        FROM mysql.procs_priv WHERE `Db` = @vk_db AND `User` = @vk_account
      UNION ALL
      SELECT CONCAT('REVOKE GRANT OPTION ON ', `Routine_type`, ' ', v_db, '.`', REPLACE(`Routine_name`, '`', '``'),
                    '` FROM ', QUOTE(`User`), '@', QUOTE(`Host`)), 0
        FROM mysql.procs_priv WHERE `Db` = @vk_db AND `User` = @vk_account AND FIND_IN_SET('Grant', `Proc_priv`) > 0
      UNION ALL
      SELECT CONCAT('GRANT EXECUTE ON PROCEDURE ', v_db, '.`sp_search_watch` TO ', QUOTE(`User`), '@', QUOTE(`Host`)), 2
        FROM mysql.user WHERE `User` = @vk_account
      UNION ALL
      SELECT CONCAT('GRANT SELECT (`userid`, `username`) ON ', v_db, '.`sys_user` TO ', QUOTE(`User`), '@', QUOTE(`Host`)), 2
        FROM mysql.user WHERE `User` = @vk_account) AS statements;
  -- the revocations first (a grant option before the rest), then the grants
  WHILE v_i < COALESCE(JSON_LENGTH(v_list), 0) DO
    EXECUTE IMMEDIATE JSON_VALUE(v_list, CONCAT('$[', v_i, ']'));
    SET v_i = v_i + 1;
  END WHILE;
END//
DELIMITER ;
