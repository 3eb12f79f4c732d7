-- Moves the stored file paths of one storage root onto another, after a
-- backup was restored into another folder (the rows name their files by
-- absolute path). Run as the application account on the restored
-- database, with the two roots set first, once per storage root:
--
--   SET @vk_from = '/old/folder/store', @vk_to = '/new/folder/store';
--
-- Only paths below @vk_from (the root itself, or after a '/') change; each
-- keeps its part below the root. The whole move is one transaction, and it
-- can run again: a second run finds nothing below the old root. It ends with
-- one row: the number of paths moved.
DELIMITER //
DROP PROCEDURE IF EXISTS vk_relocate_storage //
CREATE PROCEDURE vk_relocate_storage(IN src VARCHAR(1024), IN dst VARCHAR(1024))
  MODIFIES SQL DATA
BEGIN
  DECLARE n BIGINT DEFAULT 0;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;
  -- roots without a trailing '/', and never an empty or relative one
  SET src = TRIM(TRAILING '/' FROM src), dst = TRIM(TRAILING '/' FROM dst);
  IF src IS NULL OR dst IS NULL OR LEFT(src, 1) <> '/' OR LEFT(dst, 1) <> '/' THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'set @vk_from and @vk_to to the old and the new storage root (absolute paths)';
  END IF;
  START TRANSACTION;
  UPDATE sys_doc SET
    docloc = IF(docloc = src OR LEFT(docloc, CHAR_LENGTH(src) + 1) = CONCAT(src, '/'),
                CONCAT(dst, SUBSTRING(docloc, CHAR_LENGTH(src) + 1)), docloc),
    oriloc = IF(oriloc = src OR LEFT(oriloc, CHAR_LENGTH(src) + 1) = CONCAT(src, '/'),
                CONCAT(dst, SUBSTRING(oriloc, CHAR_LENGTH(src) + 1)), oriloc),
    extloc = IF(extloc = src OR LEFT(extloc, CHAR_LENGTH(src) + 1) = CONCAT(src, '/'),
                CONCAT(dst, SUBSTRING(extloc, CHAR_LENGTH(src) + 1)), extloc),
    srcloc = IF(srcloc = src OR LEFT(srcloc, CHAR_LENGTH(src) + 1) = CONCAT(src, '/'),
                CONCAT(dst, SUBSTRING(srcloc, CHAR_LENGTH(src) + 1)), srcloc)
  WHERE LEFT(docloc, CHAR_LENGTH(src) + 1) = CONCAT(src, '/') OR docloc = src
     OR LEFT(oriloc, CHAR_LENGTH(src) + 1) = CONCAT(src, '/') OR oriloc = src
     OR LEFT(extloc, CHAR_LENGTH(src) + 1) = CONCAT(src, '/') OR extloc = src
     OR LEFT(srcloc, CHAR_LENGTH(src) + 1) = CONCAT(src, '/') OR srcloc = src;
  SET n = ROW_COUNT();
  UPDATE sys_sap SET content_path = CONCAT(dst, SUBSTRING(content_path, CHAR_LENGTH(src) + 1))
  WHERE LEFT(content_path, CHAR_LENGTH(src) + 1) = CONCAT(src, '/') OR content_path = src;
  SET n = n + ROW_COUNT();
  COMMIT;
  SELECT n AS moved;
END //
DELIMITER ;
CALL vk_relocate_storage(@vk_from, @vk_to);
DROP PROCEDURE vk_relocate_storage;
