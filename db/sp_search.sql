-- Search procedure of a schema-36 archive database. Load after schema36.sql.
--
-- Callers rely on the parameter list: 77 IN parameters in this order with
-- these names (the server passes them by position, the client programs by
-- name and leave some NULL). Every parameter accepts NULL. Text parameters
-- are LONGTEXT in the database's character set (utf8mb4): callers pass
-- search texts, id lists and XML unchanged, and in strict mode a narrower
-- type would fail the whole search on a long value instead of taking it.
-- The hits come back as the first and only result set; prm_debug never
-- adds another one.
--
-- What this body does (the full search comes with the search subsystems):
-- * prm_arcid: comma-separated archive ids; the documents of those
--   archives. NULL or '' means no archive condition.
-- * prm_gdocid: comma-separated document ids; NULL or '' = no condition.
-- * prm_selected_cols: the result columns, comma-separated, each a column
--   name of the whitelist below, optionally qualified by its table alias
--   and optionally followed by "AS <name>". Result columns carry the given
--   alias, else the bare column name. Unknown items are left out; when no
--   item is known the result has gdocid, arcid, docname and docdate.
-- * prm_order: comma-separated items of the same whitelist (or a result
--   column name), each optionally followed by ASC or DESC; otherwise the
--   direction of prm_direction ('desc' for descending, anything else
--   ascending). Unknown items are left out; without an item the order is
--   gdocid.
-- * Of prm_selected_cols and prm_order only the items that end within the
--   first 8192 characters are read.
-- * prm_limit: the most rows returned; NULL or <= 0 means no limit.
-- Every other parameter is accepted and not used yet.
--
-- Safety: this procedure never executes text from a caller as SQL.
-- prm_sqlwhere (a condition text written by the client) is ignored. The
-- statement that runs is assembled only from fragments written in this
-- file: a selected or order item is compared with the whitelist and
-- replaced by the fragment the whitelist gives; names are accepted only
-- when they consist of lower-case ASCII letters, digits and underscores;
-- index-table numbers come from sys_addfields as integers; id lists and
-- the limit are passed to the statement as bound values.
--
-- Whitelist (table aliases in the statement):
--   sd      sys_doc: gdocid arcid userid docdate docname filename filetype
--           docloc oriloc extloc srcloc pagecount sha1 checkout editmode
--           modified modified_userid expired expired_userid expired_setby
--           expired_flags docstate_<n>; doctxt doctags fieldtxt annotxt
--           (from sys_doctxt, alias dt, when that table exists)
--   su      sys_user of the document's creator: username displayname
--           usermail (username and displayname also unqualified)
--   sa      sys_arc of the document: arcname tblname (also unqualified)
--   tmr     sys_timer rows of the document: timid timref groupid
--           userid_work userid_shed status date alarm options info
--           comment wfid required histid modified (timid timref date
--           alarm status userid_work userid_shed info also unqualified)
--   grwork  sys_group of tmr.groupid: groupname
--   suwork  sys_user of tmr.userid_work: username displayname
--   sushed  sys_user of tmr.userid_shed: username displayname
--   add_<n> index columns, from the sys_docidx_<k> table that
--           sys_addfields names for that field
--   IF(tmr.groupid <> 0, grwork.groupname, suwork.username)
--           the worker's group or user name of a resubmission

-- String literals of the body take the collation of the session that
-- creates the procedure; it must match the columns and parameters.
SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci;

DROP PROCEDURE IF EXISTS sp_search;

DELIMITER //

CREATE PROCEDURE sp_search(
  IN prm_searchtype INT,
  IN prm_version INT,
  IN prm_arcid LONGTEXT,
  IN prm_order LONGTEXT,
  IN prm_direction LONGTEXT,
  IN prm_limit INT,
  IN prm_userid BIGINT,
  IN prm_searchuserid BIGINT,
  IN prm_searchuser LONGTEXT,
  IN prm_searchuser_negated SMALLINT,
  IN prm_sqlwhere_only SMALLINT,
  IN prm_sqlwhere LONGTEXT,
  IN prm_sqlwhere_operator LONGTEXT,
  IN prm_ftx LONGTEXT,
  IN prm_ftx_negated SMALLINT,
  IN prm_matchagainst SMALLINT,
  IN prm_natural_mode SMALLINT,
  IN prm_boolean_mode SMALLINT,
  IN prm_with_query_expansion SMALLINT,
  IN prm_ftx_fields INT,
  IN prm_result_type LONGTEXT,
  IN prm_selected_cols LONGTEXT,
  IN prm_addfield_xml LONGTEXT,
  IN prm_stsfield_xml LONGTEXT,
  IN prm_xmlpath LONGTEXT,
  IN prm_count SMALLINT,
  IN prm_searchdate LONGTEXT,
  IN prm_searchdate_high LONGTEXT,
  IN prm_searchdate_negated SMALLINT,
  IN prm_checkout SMALLINT,
  IN prm_state INT,
  IN prm_notstate INT,
  IN prm_searchgroupid BIGINT,
  IN prm_searchgroup LONGTEXT,
  IN prm_searchgroup_negated SMALLINT,
  IN prm_gdocid LONGTEXT,
  IN prm_gdocid_with_symlink SMALLINT,
  IN prm_refsearch LONGTEXT,
  IN prm_refsearch_negated SMALLINT,
  IN prm_timref LONGTEXT,
  IN prm_resubdate LONGTEXT,
  IN prm_resubdate_high LONGTEXT,
  IN prm_resubalarm LONGTEXT,
  IN prm_resubalarm_high LONGTEXT,
  IN prm_resubstate INT,
  IN prm_resubuserid BIGINT,
  IN prm_resubuserid_negated SMALLINT,
  IN prm_resubcontrollerid BIGINT,
  IN prm_resubcontrollerid_negated SMALLINT,
  IN prm_resubdate_negated SMALLINT,
  IN prm_resubalarm_negated SMALLINT,
  IN prm_grouptype INT,
  IN prm_usertype INT,
  IN prm_root INT,
  IN prm_mandant INT,
  IN prm_store INT,
  IN prm_archive INT,
  IN prm_recordarchive INT,
  IN prm_dmsadmin INT,
  IN prm_docname LONGTEXT,
  IN prm_docname_negated SMALLINT,
  IN prm_grouplist LONGTEXT,
  IN prm_searchdatetype INT,
  IN prm_filetype LONGTEXT,
  IN prm_filetype_negated SMALLINT,
  IN prm_resub SMALLINT,
  IN prm_resubstate_negated SMALLINT,
  IN prm_resubuserid_list LONGTEXT,
  IN prm_debug SMALLINT,
  IN prm_abo_userid INT,
  IN prm_usesearch35 SMALLINT,
  IN prm_resubnotstate INT,
  IN prm_userlist LONGTEXT,
  IN prm_resub_negated SMALLINT,
  IN prm_rightsmask BIGINT,
  IN prm_groupby SMALLINT,
  IN prm_selectedcols_inresub SMALLINT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_pass TINYINT DEFAULT 1;
  DECLARE v_src LONGTEXT;
  DECLARE v_len INT;
  DECLARE v_pos INT;
  DECLARE v_start INT;
  DECLARE v_depth INT;
  DECLARE v_ch VARCHAR(1);
  DECLARE v_item LONGTEXT;    -- one item, blanks normalised
  DECLARE v_norm LONGTEXT;    -- the same in lower case
  DECLARE v_expr LONGTEXT;    -- the item without alias or direction
  DECLARE v_alias VARCHAR(64);
  DECLARE v_dir VARCHAR(4);
  DECLARE v_q VARCHAR(16);    -- table alias of the item, '' if none
  DECLARE v_n VARCHAR(64);    -- column name of the item
  DECLARE v_frag TEXT;        -- whitelisted SQL fragment
  DECLARE v_found INT;
  DECLARE v_idx INT;
  DECLARE v_select LONGTEXT DEFAULT '';
  DECLARE v_labels LONGTEXT DEFAULT ',';
  DECLARE v_orderby LONGTEXT DEFAULT '';
  DECLARE v_idxtabs LONGTEXT DEFAULT ',';
  DECLARE v_joins LONGTEXT DEFAULT '';
  DECLARE v_has_doctxt INT DEFAULT 0;
  DECLARE j_doctxt, j_user, j_arc, j_timer, j_grwork, j_suwork, j_sushed TINYINT DEFAULT 0;
  DECLARE v_arcids LONGTEXT;
  DECLARE v_gdocids LONGTEXT;
  DECLARE v_limit BIGINT UNSIGNED;
  DECLARE v_defdir VARCHAR(4);

  SELECT COUNT(*) INTO v_has_doctxt FROM information_schema.TABLES
   WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sys_doctxt';

  SET v_defdir = IF(LOWER(TRIM(COALESCE(prm_direction, ''))) IN ('desc', 'descending'), 'DESC', 'ASC');

  -- Pass 1 reads the selected columns, pass 2 the order items. Only the
  -- whole items within the first 8192 characters of each list are read:
  -- the scan below walks the text character by character, and a longer
  -- list would tie up the connection for seconds without naming anything
  -- a search can use. An item cut at that limit is left out.
  WHILE v_pass <= 2 DO
    SET v_src = COALESCE(IF(v_pass = 1, prm_selected_cols, prm_order), '');
    IF CHAR_LENGTH(v_src) > 8192 THEN
      SET v_src = LEFT(v_src, 8193);
      SET v_src = IF(LOCATE(',', v_src) = 0, '',
                     LEFT(v_src, CHAR_LENGTH(v_src) - LOCATE(',', REVERSE(v_src))));
    END IF;
    SET v_src = CONCAT(v_src, ',');
    SET v_len = CHAR_LENGTH(v_src);
    SET v_pos = 1;
    SET v_start = 1;
    SET v_depth = 0;
    WHILE v_pos <= v_len DO
      SET v_ch = SUBSTRING(v_src, v_pos, 1);
      IF v_ch = '(' THEN
        SET v_depth = v_depth + 1;
      ELSEIF v_ch = ')' THEN
        SET v_depth = GREATEST(v_depth - 1, 0);
      ELSEIF v_ch = ',' AND v_depth = 0 THEN
        SET v_item = TRIM(REGEXP_REPLACE(SUBSTRING(v_src, v_start, v_pos - v_start), '[[:space:]]+', ' '));
        SET v_start = v_pos + 1;
        -- no blanks next to brackets, commas, dots and comparison signs
        SET v_item = REGEXP_REPLACE(v_item, ' ?([(,.=]|<>) ?', '\\1');
        SET v_item = REGEXP_REPLACE(v_item, ' [)]', ')');
        SET v_norm = LOWER(v_item);
        SET v_alias = NULL;
        SET v_dir = v_defdir;
        SET v_expr = v_norm;
        IF v_pass = 1 AND CAST(v_norm AS BINARY) REGEXP '^.+ as [a-z_][a-z0-9_]{0,63}$' THEN
          SET v_alias = REGEXP_SUBSTR(v_item, '[A-Za-z_][A-Za-z0-9_]*$');
          SET v_expr = REGEXP_REPLACE(v_norm, ' as [a-z_][a-z0-9_]*$', '');
        ELSEIF v_pass = 2 AND CAST(v_norm AS BINARY) REGEXP '^.+ (asc|desc)$' THEN
          SET v_dir = IF(v_norm LIKE '% desc', 'DESC', 'ASC');
          SET v_expr = REGEXP_REPLACE(v_norm, ' (asc|desc)$', '');
        END IF;

        -- Split "alias.column" or "column"; anything else is an expression.
        SET v_frag = NULL;
        SET v_q = NULL;
        SET v_n = NULL;
        IF CAST(v_expr AS BINARY) REGEXP '^[a-z][a-z0-9_]{0,15}[.][a-z][a-z0-9_]{0,63}$' THEN
          SET v_q = SUBSTRING_INDEX(v_expr, '.', 1);
          SET v_n = SUBSTRING_INDEX(v_expr, '.', -1);
        ELSEIF CAST(v_expr AS BINARY) REGEXP '^[a-z][a-z0-9_]{0,63}$' THEN
          SET v_q = '';
          SET v_n = v_expr;
        END IF;

        IF v_pass = 2 AND v_q = '' AND LOCATE(CONCAT(',', v_n, ','), v_labels) > 0 THEN
          -- a result column of pass 1
          SET v_frag = CONCAT('`', v_n, '`');
        ELSEIF v_n IS NULL THEN
          IF CAST(v_expr AS BINARY) = 'if(tmr.groupid<>0,grwork.groupname,suwork.username)' THEN
            SET v_frag = 'IF(tmr.groupid <> 0, grwork.groupname, suwork.username)';
            SET v_n = 'user_work';
            SET j_timer = 1, j_grwork = 1, j_suwork = 1;
          END IF;
        ELSEIF v_q IN ('', 'sd') AND v_n IN ('gdocid', 'arcid', 'userid', 'docdate', 'docname',
            'filename', 'filetype', 'docloc', 'oriloc', 'extloc', 'srcloc', 'pagecount', 'sha1',
            'checkout', 'editmode', 'modified', 'modified_userid', 'expired', 'expired_userid',
            'expired_setby', 'expired_flags') THEN
          SET v_frag = CONCAT('sd.`', v_n, '`');
        ELSEIF v_q IN ('', 'sd') AND CAST(v_n AS BINARY) REGEXP '^docstate_[0-9]{1,4}$' THEN
          SELECT COUNT(*) INTO v_found FROM information_schema.COLUMNS
           WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sys_doc' AND COLUMN_NAME = v_n;
          IF v_found > 0 THEN
            SET v_frag = CONCAT('sd.`', v_n, '`');
          END IF;
        ELSEIF v_q IN ('', 'sd', 'dt') AND v_n IN ('doctxt', 'doctags', 'fieldtxt', 'annotxt') THEN
          IF v_has_doctxt > 0 THEN
            SET v_frag = CONCAT('dt.`', v_n, '`');
            SET j_doctxt = 1;
          ELSE
            SET v_frag = CONCAT('sd.`', v_n, '`');
          END IF;
        ELSEIF (v_q = 'su' AND v_n IN ('username', 'displayname', 'usermail'))
            OR (v_q = '' AND v_n IN ('username', 'displayname')) THEN
          SET v_frag = CONCAT('su.`', v_n, '`');
          SET j_user = 1;
        ELSEIF v_q IN ('', 'sa') AND v_n IN ('arcname', 'tblname') THEN
          SET v_frag = CONCAT('sa.`', v_n, '`');
          SET j_arc = 1;
        ELSEIF (v_q = 'tmr' AND v_n IN ('timid', 'timref', 'groupid', 'userid_work', 'userid_shed',
              'status', 'date', 'alarm', 'options', 'info', 'comment', 'wfid', 'required',
              'histid', 'modified'))
            OR (v_q = '' AND v_n IN ('timid', 'timref', 'date', 'alarm', 'status', 'userid_work',
              'userid_shed', 'info')) THEN
          SET v_frag = CONCAT('tmr.`', v_n, '`');
          SET j_timer = 1;
        ELSEIF v_q = 'grwork' AND v_n = 'groupname' THEN
          SET v_frag = 'grwork.`groupname`';
          SET j_timer = 1, j_grwork = 1;
        ELSEIF v_q IN ('suwork', 'sushed') AND v_n IN ('username', 'displayname') THEN
          SET v_frag = CONCAT(v_q, '.`', v_n, '`');
          SET j_timer = 1;
          IF v_q = 'suwork' THEN SET j_suwork = 1; ELSE SET j_sushed = 1; END IF;
        ELSEIF v_q = '' AND CAST(v_n AS BINARY) REGEXP '^add_[0-9]{1,9}$' THEN
          SET v_idx = NULL;
          SELECT MIN(af.indextableid) INTO v_idx FROM sys_addfields af
            JOIN information_schema.COLUMNS c
              ON c.TABLE_SCHEMA = DATABASE()
             AND c.TABLE_NAME = CONCAT('sys_docidx_', af.indextableid)
             AND c.COLUMN_NAME = af.fieldname
           WHERE af.fieldname = v_n;
          IF v_idx IS NOT NULL THEN
            SET v_frag = CONCAT('dx', v_idx, '.`', v_n, '`');
            IF LOCATE(CONCAT(',', v_idx, ','), v_idxtabs) = 0 THEN
              SET v_idxtabs = CONCAT(v_idxtabs, v_idx, ',');
              SET v_joins = CONCAT(v_joins, ' LEFT JOIN `sys_docidx_', v_idx, '` dx', v_idx,
                                   ' ON dx', v_idx, '.gdocid = sd.gdocid');
            END IF;
          END IF;
        END IF;

        IF v_frag IS NOT NULL THEN
          IF v_pass = 1 THEN
            SET v_alias = COALESCE(v_alias, v_n);
            SET v_select = CONCAT(v_select, IF(v_select = '', '', ', '), v_frag, ' AS `', v_alias, '`');
            SET v_labels = CONCAT(v_labels, LOWER(v_alias), ',');
          ELSE
            SET v_orderby = CONCAT(v_orderby, IF(v_orderby = '', '', ', '), v_frag, ' ', v_dir);
          END IF;
        END IF;
      END IF;
      SET v_pos = v_pos + 1;
    END WHILE;
    SET v_pass = v_pass + 1;
  END WHILE;

  IF v_select = '' THEN
    SET v_select = 'sd.`gdocid` AS `gdocid`, sd.`arcid` AS `arcid`, sd.`docname` AS `docname`, sd.`docdate` AS `docdate`';
  END IF;
  IF v_orderby = '' THEN
    SET v_orderby = CONCAT('sd.`gdocid` ', v_defdir);
  END IF;

  IF j_doctxt THEN SET v_joins = CONCAT(' LEFT JOIN sys_doctxt dt ON dt.gdocid = sd.gdocid', v_joins); END IF;
  IF j_sushed THEN SET v_joins = CONCAT(' LEFT JOIN sys_user sushed ON sushed.userid = tmr.userid_shed', v_joins); END IF;
  IF j_suwork THEN SET v_joins = CONCAT(' LEFT JOIN sys_user suwork ON suwork.userid = tmr.userid_work', v_joins); END IF;
  IF j_grwork THEN SET v_joins = CONCAT(' LEFT JOIN sys_group grwork ON grwork.groupid = tmr.groupid', v_joins); END IF;
  IF j_timer THEN SET v_joins = CONCAT(' LEFT JOIN sys_timer tmr ON tmr.gdocid = sd.gdocid', v_joins); END IF;
  IF j_arc THEN SET v_joins = CONCAT(' LEFT JOIN sys_arc sa ON sa.arcid = sd.arcid', v_joins); END IF;
  IF j_user THEN SET v_joins = CONCAT(' LEFT JOIN sys_user su ON su.userid = sd.userid', v_joins); END IF;

  SET v_arcids = REPLACE(COALESCE(prm_arcid, ''), ' ', '');
  SET v_gdocids = REPLACE(COALESCE(prm_gdocid, ''), ' ', '');
  SET v_limit = IF(prm_limit IS NULL OR prm_limit <= 0, 18446744073709551615, prm_limit);

  SET @sp_search_sql = CONCAT('SELECT ', v_select, ' FROM sys_doc sd', v_joins,
    ' WHERE (? = '''' OR FIND_IN_SET(sd.arcid, ?) > 0)',
    ' AND (? = '''' OR FIND_IN_SET(sd.gdocid, ?) > 0)',
    ' ORDER BY ', v_orderby, ' LIMIT ?');
  PREPARE sp_search_stmt FROM @sp_search_sql;
  SET @sp_search_sql = NULL;
  EXECUTE sp_search_stmt USING v_arcids, v_arcids, v_gdocids, v_gdocids, v_limit;
  DEALLOCATE PREPARE sp_search_stmt;
END//

DELIMITER ;
