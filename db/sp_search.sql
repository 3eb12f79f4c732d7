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
-- Rights (whatever the other parameters say):
-- * The searching users are the ids of prm_userlist (comma-separated
--   numbers), or prm_userid when that list is empty or a lone negative id
--   (an unset user); user id 0 is nobody.
--   Their groups are their rows in sys_groupuser; a user without any row
--   counts as a member of group 0. A non-empty prm_grouplist (group ids)
--   only narrows that set of groups.
-- * An entry is theirs when its userid is one of the users, or when its
--   userid is 0 and its groupid one of the groups. A document entry
--   (sys_docxs) of a group is theirs only while the group's row in
--   sys_group does not carry the flag "deleted", as the server's readers
--   count it.
-- * A document is a hit only when the rights of its entries, combined with
--   OR, hold "list" and every bit of prm_rightsmask (when >= 0): the entries
--   of its archive in sys_arcxs, its own entries in sys_docxs and, with
--   prm_gdocid_with_symlink = 1, the entries of the archives it is linked
--   into (sys_symlink). The archive rights are worked out once per call
--   into a JSON object keyed by archive, so a document costs one lookup
--   for them. Where no document entry of the user or of any group exists
--   (and no links count), the statement tests only the document's archive.
-- * prm_arcid (comma-separated archive ids; NULL or '' = any archive) only
--   narrows the result, and always does, also next to a condition.
-- * A document is shown in its own archive and in every archive it is
--   linked into (sys_symlink), and a search of one of those archives
--   finds it: in its own archive by the rights above, through a link by
--   the same rights with the link archive's entries in place of its own
--   archive's (as when it is opened through the link). It is one row
--   however many of the searched archives show it. A search of any
--   archive reads documents where they are filed (links count there only
--   with prm_gdocid_with_symlink, as above).
-- * Malformed user or group lists fail the call.
--
-- The client's condition prm_sqlwhere:
-- * It is read as tokens and checked against this grammar; the statement
--   is written from the whitelist's fragments, and every literal is passed
--   as a bound value (a JSON array read by position), never as SQL text:
--     cond      := term { OR term }
--     term      := factor { AND factor }
--     factor    := NOT factor | ( cond ) | predicate
--     predicate := operand op operand         op: = <> != < > <= >=
--                | operand [NOT] LIKE operand
--                | operand [NOT] IN ( operand { , operand } )
--                | operand IS [NOT] NULL
--                | operand [NOT] BETWEEN operand AND operand
--     operand   := column | [-]number | 'text' | "text"
--   Keywords in any case. column: a name of the whitelist below (as for
--   the result columns), or sg.groupid (the groups of the document's
--   creator; the condition holds when it holds for one of them, or for
--   NULL when the creator has none). number: digits with an optional
--   fraction. text: a doubled quote or a backslash escapes the next
--   character as in MariaDB ('\%' and '\_' keep their backslash for LIKE).
-- * Anything else fails the call with an error: functions, sub-queries,
--   comments, ';', variables, backticks, unknown names, a text longer than
--   8192 characters, brackets nested deeper than 32, more than 1000
--   literals. A condition is never dropped in part.
-- * prm_sqlwhere_operator joins the condition to the other filters: AND or
--   OR in any case (NULL or '' = AND); anything else fails the call.
--   prm_sqlwhere_only = 1 puts the condition in place of the other filters,
--   never in place of the rights or of prm_arcid. An empty condition
--   (NULL, '' or blanks) is no condition.
--
-- Document ids, result and order:
-- * prm_gdocid: comma-separated document ids; NULL or '' = no condition.
-- * prm_selected_cols: the result columns, comma-separated, each a column
--   name of the whitelist below, optionally qualified by its table alias
--   and optionally followed by "AS <name>", or add_<n>:<k> (index column
--   add_<n> of the index table sys_docidx_<k>, when that table has it;
--   result name add_<n>). Result columns carry the given alias, else the
--   bare column name. Unknown items are left out; when no item is known
--   the result has gdocid, arcid, docname and docdate.
-- * prm_order: comma-separated items of the same whitelist (or a result
--   column name), each optionally followed by ASC or DESC; otherwise the
--   direction of prm_direction ('desc' for descending, anything else
--   ascending). Unknown items are left out; without an item the order is
--   gdocid.
-- * Of prm_selected_cols and prm_order only the items that end within the
--   first 8192 characters are read.
-- * prm_limit: the most rows returned; NULL or <= 0 means no limit.
--
-- The filters. NULL means no condition, and so does '' (or blanks) for a
-- text, a negative number for an id (the client programs pass -1 for
-- unset ids) and a number <= 0 for a bit mask. Each *_negated flag (1)
-- negates its own condition only; a negated condition also holds where
-- the column is NULL. All filters are joined with AND.
-- * prm_searchuserid: the creator's id (sd.userid); prm_searchuser: the
--   creator's login name (su.username); both given: both must hold.
--   Negated by prm_searchuser_negated.
-- * prm_searchgroupid / prm_searchgroup: the creator is a member of that
--   group (by id / by sys_group.groupname); a creator without groups is in
--   group 0. Negated by prm_searchgroup_negated.
-- * prm_docname: docname contains the text (%, _ and \ are plain
--   characters). prm_docname_negated.
-- * prm_filetype: filetype is one of the listed types (separated by
--   commas, semicolons or blanks; a leading dot and the case do not
--   count). prm_filetype_negated.
-- * prm_searchdate / prm_searchdate_high: docdate lies on or after /
--   on or before that day, or modified when prm_searchdatetype is 8; each
--   end optional. prm_searchdate_negated negates the range.
-- * Dates are "yyyy-mm-dd" or "dd.mm.yyyy", a time after them is ignored;
--   any other text fails the call.
-- * prm_checkout: 0 = not checked out (checkout NULL or 0), above 0 =
--   checked out by anybody.
-- * prm_state: every bit of it set in docstate_0; prm_notstate: none.
-- * prm_refsearch: the document has a link of that name in sys_doclink
--   (equal name). prm_refsearch_negated.
-- * prm_resub = 1: the document has an open resubmission (status & 4 = 0);
--   prm_resub_negated = 1: it has none. prm_resub 0 is no condition.
-- * prm_abo_userid: the document is subscribed by that user (sys_abo).
-- * prm_ftx, full text. Without prm_matchagainst (or without sys_doctxt):
--   the text occurs in one of the columns that prm_ftx_fields selects
--   (bits 1 doctxt, 2 doctags, 4 fieldtxt, 8 annotxt; 0 or negative = all),
--   %, _ and \ are plain characters. With prm_matchagainst = 1: MATCH over
--   the full-text index of sys_doctxt (all four columns, which is what the
--   index covers; prm_ftx_fields does not apply) AGAINST the text, in
--   natural-language mode when prm_natural_mode = 1 or no mode is set, else
--   in boolean mode (prm_boolean_mode) or with query expansion
--   (prm_with_query_expansion). The texts are those of sys_doctxt when
--   that table exists, else those of sys_doc. prm_ftx_negated.
-- * prm_addfield_xml: index-field conditions, the list of
--   VelkornAddfield objects in the XML object format (objlist/item), or
--   VelkornAddfield elements as the client programs write them. Per
--   field: "add" names a field of sys_addfields whose column exists in its
--   index table (else the call fails); the field's type is the
--   definition's, never the XML's. An empty value ("_VelkornAddfield__value"
--   or "value") adds no condition. Text types: with "valuehigh" the range
--   value..valuehigh, else with * or ? wildcards (any characters / one
--   character; %, _ and \ plain) a LIKE, else equality. Numbers (6, 7, 8):
--   equality or range; not a number fails the call. Dates (1, 12): the
--   day, or the days from value to valuehigh. "negated" negates the
--   field's condition; "or_junction" joins it to the conditions before it
--   with OR instead of AND, evaluated left to right: a, b OR-joined, c
--   gives ((a OR b) AND c). A value that is a list is read as empty. At
--   most 1000 fields; malformed XML fails the call.
-- * prm_stsfield_xml: state-field conditions, VelkornStatefield objects in
--   the same forms. The column docstate_<indexcolumnid> must exist (else
--   the call fails). A true value ("True" or 1) needs every bit of the
--   bit mask set, a false one ("False" or 0) none; no value or no bit mask:
--   no condition. "negated" and "or_junction" as for index fields.
-- * Resubmissions (sys_timer rows, alias tmr): prm_timref (comma list of
--   references, timref); prm_resubdate/_high on date and
--   prm_resubalarm/_high on alarm, by day, each end optional, with their
--   _negated flags; prm_resubstate: every bit in status (negated by
--   prm_resubstate_negated: not every bit), prm_resubnotstate: none of
--   them; the worker (userid_work) is prm_resubuserid or one of
--   prm_resubuserid_list (prm_resubuserid_negated negates both); the
--   controller (userid_shed) is prm_resubcontrollerid
--   (prm_resubcontrollerid_negated). Malformed id lists fail the call.
--   In search type 4 these filter the resubmission rows; in the other
--   search types a document is a hit when it has one resubmission that
--   passes all of them.
-- * prm_searchtype 4: one row per resubmission (inner join of sys_timer).
--   Besides the document's rights (above), a row is visible when its
--   userid_work is one of the searching users or a user who is away today
--   (sys_holiday) with one of them as substitute, directly or through a
--   chain of substitutes, or when its groupid (not 0) is one of their
--   groups. Other search types give one row per document unless columns
--   of tmr are chosen (then one per resubmission of the document, or the
--   document alone when it has none).
-- * The field text (fieldtxt, every index value of a document) reads as
--   NULL in the result columns, the order, the condition and a full-text
--   search by pattern for documents of an archive where the searching
--   users lack the read right on a field (a field of sys_addfields with an
--   entry of sys_addfieldxs for the archive, none of theirs granting
--   "read"). A MATCH searches the full-text index over all four texts as
--   it stands.
-- * A resubmission's notes (tmr.info, tmr.comment) are its recipient's:
--   in the result columns, the order and the condition they read as NULL
--   in every row that is not addressed to one of the searching users, to
--   a user away today with one of them as substitute (directly or through
--   a chain of substitutes) or to one of their groups (not 0), whatever
--   the rights on the document.
-- * prm_count = 1: one row with the column `count`, the number of rows
--   the search would give (of documents when prm_groupby = 1).
-- * prm_groupby = 1: one row per document (GROUP BY gdocid; columns of
--   tmr come from one of its rows).
-- * prm_xmlpath, prm_result_type, prm_usesearch35, prm_debug,
--   prm_selectedcols_inresub and prm_grouptype .. prm_dmsadmin are accepted
--   and have no effect.
--
-- Safety: this procedure never executes text from a caller as SQL. The
-- statement that runs is assembled only from fragments written in this
-- file: a selected, order or condition item is compared with the
-- whitelist and replaced by the fragment the whitelist gives; names are
-- accepted only when they consist of lower-case ASCII letters, digits and
-- underscores; index-table numbers come from sys_addfields or
-- information_schema as integers; positions of bound values are numbers
-- this procedure counts; id lists, the rights mask, the limit and every
-- literal are passed to the statement as bound values.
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
--           the worker's group or user name of a resubmission (result
--           columns only)
--
-- sp_search builds the usual search itself: one user above 0 and no
-- group list, plain columns of sys_doc (and such an order), an archive
-- list of at most 100 ids, at most one index field in the server's form,
-- at most a full-text MATCH that must hold, no condition, and of the other
-- filters at most the creator by id, the name, the file types, the date
-- range, the check-out and the state bits (their conditions written by
-- sp_search_usual_filters through the general reading's own procedures).
-- Every other search it hands to
-- sp_search_general, which reads all of the above; for the same values
-- both give the same rows, columns and order, and refuse the same. The split is for speed only: MariaDB
-- makes every parameter and variable of a procedure on each call, whether
-- its block runs or not, and the general reading has a hundred of them.
-- The archive ids the rights give are read from sys_arcxs as integers and
-- written into the statement as such.
--
-- The search processor's form of a search by index fields or a MATCH (one
-- user in the list as his id, one of the usual column lists, every other
-- value unset) takes a short test of that form instead of the full test
-- of the usual search; both leave the same values.
--
-- A search by one index value that must hold (the usual search's most
-- frequent kind) runs the fixed statements of the field's own procedure
-- sp_search_<field>, which sp_search_fields writes (see there); one hit or
-- none in the usual columns (gdocid, docname, docdate, or the default
-- list) it also sends itself. A full-text MATCH that must hold, without an
-- index field, for a user without document entries, in those columns and
-- the order of the ids, runs a fixed statement of sp_search per mode, or
-- beside the document filters one of sp_search_match.
--
-- The tray program's resubmission poll (search type 4 with its own column
-- list, one user above 0, up to ten workers, no order of its own, "list"
-- alone, no filter but the resubmissions' days, alarms and states) is read
-- by sp_search_poll: the groups, then the rights and absences in one
-- statement, then one fixed statement with the same rows, columns and order as the general
-- reading's (the rows of one document by resubmission id, which the
-- general reading leaves open). Every other search of type 4 goes on to
-- sp_search_general.
--
-- sp_search_column is the whitelist itself (the plain columns of sys_doc
-- it takes from sp_search_general, which reads lists of them without it).
-- sp_search_general reads a search in named steps: sp_search_rights,
-- sp_search_columns, sp_search_condition (with sp_search_token),
-- sp_search_entry_lists, sp_search_creator_conditions,
-- sp_search_doc_conditions, sp_search_text_condition,
-- sp_search_field_conditions, sp_search_state_conditions,
-- sp_search_resub_conditions and sp_search_statement; sp_search_poll
-- reads the resubmission poll. sp_search_field_table,
-- sp_search_bind, sp_search_bind_list, sp_search_day, sp_search_contains,
-- sp_search_filetypes, sp_search_doccols,
-- sp_search_xml_list, sp_search_xml_text, sp_search_quoted and
-- sp_search_field_text are helpers as well. Callers call sp_search only;
-- the administration and the server's start call sp_search_fields.
-- All run with their definer's rights (SQL SECURITY DEFINER), so a caller
-- needs EXECUTE on sp_search only; the definer needs SELECT on the tables.
-- The caller is the server's application account: sp_search searches as
-- whatever user it is given, so the profile's search account (the desktop
-- program's) may not run it (search_grants.sql). Id lists reach the statement as bound values, long
-- ones in session variables (@sp_search_*) that every call resets, also
-- when it fails.

-- String literals of the body take the collation of the session that
-- creates the procedure; it must match the columns and parameters.
SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci;

DROP PROCEDURE IF EXISTS sp_search;
DROP PROCEDURE IF EXISTS sp_search_general;
DROP PROCEDURE IF EXISTS sp_search_statement;
DROP PROCEDURE IF EXISTS sp_search_resub_conditions;
DROP PROCEDURE IF EXISTS sp_search_poll;
DROP PROCEDURE IF EXISTS sp_search_state_conditions;
DROP PROCEDURE IF EXISTS sp_search_field_conditions;
DROP PROCEDURE IF EXISTS sp_search_text_condition;
DROP PROCEDURE IF EXISTS sp_search_doc_conditions;
DROP PROCEDURE IF EXISTS sp_search_usual_filters;
DROP PROCEDURE IF EXISTS sp_search_match;
DROP PROCEDURE IF EXISTS sp_search_creator_conditions;
DROP PROCEDURE IF EXISTS sp_search_entry_lists;
DROP PROCEDURE IF EXISTS sp_search_token;
DROP PROCEDURE IF EXISTS sp_search_condition;
DROP PROCEDURE IF EXISTS sp_search_columns;
DROP PROCEDURE IF EXISTS sp_search_rights;
DROP PROCEDURE IF EXISTS sp_search_column;
DROP PROCEDURE IF EXISTS sp_search_field_table;
DROP PROCEDURE IF EXISTS sp_search_bind;
DROP PROCEDURE IF EXISTS sp_search_bind_list;
DROP PROCEDURE IF EXISTS sp_search_xml_list;
DROP FUNCTION IF EXISTS sp_search_day;
DROP FUNCTION IF EXISTS sp_search_contains;
DROP FUNCTION IF EXISTS sp_search_filetypes;
DROP FUNCTION IF EXISTS sp_search_doccols;
DROP FUNCTION IF EXISTS sp_search_xml_text;
DROP FUNCTION IF EXISTS sp_search_quoted;
DROP FUNCTION IF EXISTS sp_search_field_text;
DROP PROCEDURE IF EXISTS sp_search_fields;

DELIMITER //

-- The index table of field p_fn (a name add_<n>) and its type: of the
-- rows of sys_addfields for that name whose index table has the column,
-- the lowest table number and the lowest type; both NULL when there is no
-- such row. A field's rows nearly always name one table, which is checked
-- by name: a look-up in information_schema with a table name computed per
-- row reads the columns of every table of the database (milliseconds per
-- call). Even the look-up by name costs more than the rest of a simple
-- search, so with p_check = 0 a field of one table is taken without it:
-- for a caller that fails the call anyway when the column is missing (the
-- statement then names an unknown column and is refused).
CREATE PROCEDURE sp_search_field_table(
  IN p_fn VARCHAR(64),
  IN p_check INT,
  OUT p_idx INT,
  OUT p_type INT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_min INT;
  DECLARE v_max INT;
  DECLARE v_type INT;
  DECLARE v_found INT;
  SET p_idx = NULL, p_type = NULL;
  SELECT MIN(af.indextableid), MAX(af.indextableid), MIN(af.`type`) INTO v_min, v_max, v_type
    FROM sys_addfields af WHERE af.fieldname = p_fn;
  IF v_min IS NOT NULL AND v_min = v_max AND p_check = 0 THEN
    SET p_idx = v_min, p_type = v_type;
  ELSEIF v_min IS NOT NULL AND v_min = v_max THEN
    SELECT COUNT(*) INTO v_found FROM information_schema.COLUMNS
     WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = CONCAT('sys_docidx_', v_min)
       AND COLUMN_NAME = p_fn;
    IF v_found > 0 THEN
      SET p_idx = v_min, p_type = v_type;
    END IF;
  ELSEIF v_min IS NOT NULL THEN
    SELECT MIN(af.indextableid), MIN(af.`type`) INTO p_idx, p_type FROM sys_addfields af
      JOIN information_schema.COLUMNS c
        ON c.TABLE_SCHEMA = DATABASE()
       AND c.TABLE_NAME = CONCAT('sys_docidx_', af.indextableid)
       AND c.COLUMN_NAME = af.fieldname
     WHERE af.fieldname = p_fn;
  END IF;
END//

-- The fragment of one whitelisted column (p_name: "alias.column" or
-- "column" in lower case; p_idx: the index table named by an add_<n>:<k>
-- item, else NULL; p_doccols: the plain columns of sys_doc, comma-separated,
-- which sp_search holds), or NULL for an unknown one; p_n is the column name
-- without its alias (NULL when p_name is not a name). Records the
-- joins the fragment needs in p_joins (bits: 1 dt, 2 su, 4 sa, 8 tmr,
-- 16 grwork, 32 suwork, 64 sushed; 128: a resubmission's notes, 256: the
-- field text, neither a join) and the index-table joins in
-- p_idxtabs/p_idxjoins.
CREATE PROCEDURE sp_search_column(
  IN p_name LONGTEXT,
  IN p_idx INT,
  IN p_has_doctxt INT,
  IN p_doccols TEXT,
  OUT p_n VARCHAR(64),
  OUT p_frag TEXT,
  INOUT p_joins INT,
  INOUT p_idxtabs LONGTEXT,
  INOUT p_idxjoins LONGTEXT
)
READS SQL DATA
SQL SECURITY DEFINER
body: BEGIN
  DECLARE v_found INT;
  DECLARE v_idx INT;
  DECLARE v_q VARCHAR(16);    -- table alias, '' if none
  SET p_frag = NULL;
  SET p_n = NULL;
  IF CAST(p_name AS BINARY) REGEXP '^[a-z][a-z0-9_]{0,15}[.][a-z][a-z0-9_]{0,63}\\z' THEN
    SET v_q = SUBSTRING_INDEX(p_name, '.', 1);
    SET p_n = SUBSTRING_INDEX(p_name, '.', -1);
  ELSEIF CAST(p_name AS BINARY) REGEXP '^[a-z][a-z0-9_]{0,63}\\z' THEN
    SET v_q = '';
    SET p_n = p_name;
  ELSE
    LEAVE body;
  END IF;
  IF v_q IN ('', 'sd') AND FIND_IN_SET(p_n, p_doccols) > 0 THEN
    SET p_frag = CONCAT('sd.`', p_n, '`');
  ELSEIF v_q = '' AND CAST(p_n AS BINARY) REGEXP '^add_[0-9]{1,9}\\z' THEN
    SET v_idx = NULL;
    IF p_idx IS NULL THEN
      CALL sp_search_field_table(p_n, 1, v_idx, v_found);
    ELSEIF p_idx < 0 THEN
      -- the caller found the field's table already (see sp_search_field_table)
      SET v_idx = -1 - p_idx;
    ELSE
      SELECT COUNT(*) INTO v_found FROM information_schema.COLUMNS
       WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = CONCAT('sys_docidx_', p_idx)
         AND COLUMN_NAME = p_n;
      IF v_found > 0 THEN
        SET v_idx = p_idx;
      END IF;
    END IF;
    IF v_idx IS NOT NULL THEN
      SET p_frag = CONCAT('dx', v_idx, '.`', p_n, '`');
      IF LOCATE(CONCAT(',', v_idx, ','), p_idxtabs) = 0 THEN
        SET p_idxtabs = CONCAT(p_idxtabs, v_idx, ',');
        SET p_idxjoins = CONCAT(p_idxjoins, ' LEFT JOIN `sys_docidx_', v_idx, '` dx', v_idx,
                                ' ON dx', v_idx, '.gdocid = sd.gdocid');
      END IF;
    END IF;
  ELSEIF v_q IN ('', 'sd') AND CAST(p_n AS BINARY) REGEXP '^docstate_[0-9]{1,4}\\z' THEN
    SELECT COUNT(*) INTO v_found FROM information_schema.COLUMNS
     WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'sys_doc' AND COLUMN_NAME = p_n;
    IF v_found > 0 THEN
      SET p_frag = CONCAT('sd.`', p_n, '`');
    END IF;
  ELSEIF v_q IN ('', 'sd', 'dt') AND p_n IN ('doctxt', 'doctags', 'fieldtxt', 'annotxt') THEN
    IF p_has_doctxt > 0 THEN
      SET p_frag = CONCAT('dt.`', p_n, '`');
      SET p_joins = p_joins | 1;
    ELSE
      SET p_frag = CONCAT('sd.`', p_n, '`');
    END IF;
    IF p_n = 'fieldtxt' THEN
      -- the field text holds every index value: '#partial' stands for the
      -- test that the searching users lack the read right on a field of
      -- the document's archive (written by sp_search_statement, bit 256)
      SET p_frag = CONCAT('IF(#partial, NULL, ', p_frag, ')');
      SET p_joins = p_joins | 256;
    END IF;
  ELSEIF (v_q = 'su' AND p_n IN ('username', 'displayname', 'usermail'))
      OR (v_q = '' AND p_n IN ('username', 'displayname')) THEN
    SET p_frag = CONCAT('su.`', p_n, '`');
    SET p_joins = p_joins | 2;
  ELSEIF v_q IN ('', 'sa') AND p_n IN ('arcname', 'tblname') THEN
    SET p_frag = CONCAT('sa.`', p_n, '`');
    SET p_joins = p_joins | 4;
  ELSEIF (v_q = 'tmr' AND p_n IN ('timid', 'timref', 'groupid', 'userid_work', 'userid_shed',
        'status', 'date', 'alarm', 'options', 'info', 'comment', 'wfid', 'required',
        'histid', 'modified'))
      OR (v_q = '' AND p_n IN ('timid', 'timref', 'date', 'alarm', 'status', 'userid_work',
        'userid_shed', 'info')) THEN
    IF p_n IN ('info', 'comment') THEN
      -- a resubmission's notes are its recipient's: '#notes' stands for
      -- the test that the row is addressed to one of the searching users
      -- (written by sp_search_statement, joins bit 128)
      SET p_frag = CONCAT('IF(#notes, tmr.`', p_n, '`, NULL)');
      SET p_joins = p_joins | 8 | 128;
    ELSE
      SET p_frag = CONCAT('tmr.`', p_n, '`');
      SET p_joins = p_joins | 8;
    END IF;
  ELSEIF v_q = 'grwork' AND p_n = 'groupname' THEN
    SET p_frag = 'grwork.`groupname`';
    SET p_joins = p_joins | 8 | 16;
  ELSEIF v_q IN ('suwork', 'sushed') AND p_n IN ('username', 'displayname') THEN
    SET p_frag = CONCAT(v_q, '.`', p_n, '`');
    SET p_joins = p_joins | 8 | IF(v_q = 'suwork', 32, 64);
  END IF;
END//

-- Appends p_val to the bound values (a JSON array; p_n counts them) and
-- returns in p_frag the fragment that reads it back as p_kind: 'text',
-- 'int', 'uint', 'dec', 'date' or 'dt'.
CREATE PROCEDURE sp_search_bind(
  INOUT p_args LONGTEXT,
  INOUT p_n INT,
  IN p_val LONGTEXT,
  IN p_kind VARCHAR(8),
  OUT p_frag TEXT
)
NO SQL
SQL SECURITY DEFINER
BEGIN
  SET p_args = JSON_ARRAY_APPEND(p_args, '$', p_val);
  SET p_frag = CONCAT('JSON_VALUE(@sp_search_args, ''$[', p_n, ']'')');
  SET p_frag = CASE p_kind
    WHEN 'int' THEN CONCAT('CAST(', p_frag, ' AS SIGNED)')
    WHEN 'uint' THEN CONCAT('CAST(', p_frag, ' AS UNSIGNED)')
    WHEN 'dec' THEN CONCAT('CAST(', p_frag, ' AS DECIMAL(65,30))')
    WHEN 'date' THEN CONCAT('CAST(', p_frag, ' AS DATE)')
    WHEN 'dt' THEN CONCAT('CAST(', p_frag, ' AS DATETIME)')
    ELSE CONCAT('CONVERT(', p_frag, ' USING utf8mb4) COLLATE utf8mb4_unicode_ci') END;
  SET p_n = p_n + 1;
END//

-- A checked comma list of ids as a list of bound values, "(v1, v2, ...)",
-- which the optimiser reads by key with exact estimates; NULL for a list of
-- more than p_max ids (the caller reads those through a table function).
CREATE PROCEDURE sp_search_bind_list(
  INOUT p_args LONGTEXT,
  INOUT p_n INT,
  IN p_list LONGTEXT,
  IN p_max INT,
  OUT p_frag LONGTEXT
)
NO SQL
SQL SECURITY DEFINER
BEGIN
  DECLARE v_rest LONGTEXT;
  SET p_frag = NULL;
  IF CHAR_LENGTH(p_list) - CHAR_LENGTH(REPLACE(p_list, ',', '')) < p_max THEN
    SET p_frag = '';
    SET v_rest = CONCAT(p_list, ',');
    WHILE v_rest <> '' DO
      -- sp_search_bind of an 'int' in place (a call per id costs more than
      -- its steps)
      SET p_args = JSON_ARRAY_APPEND(p_args, '$', SUBSTRING_INDEX(v_rest, ',', 1));
      SET p_frag = CONCAT(p_frag, IF(p_frag = '', '', ', '), 'CAST(JSON_VALUE(@sp_search_args, ''$[', p_n, ']'') AS SIGNED)');
      SET p_n = p_n + 1;
      SET v_rest = SUBSTRING(v_rest, LOCATE(',', v_rest) + 1);
    END WHILE;
    SET p_frag = CONCAT('(', p_frag, ')');
  END IF;
END//

-- The objects of a field list: the number of them and the path of the
-- n-th one without its index. The server writes the list in the XML
-- object format (objlist/item), the client programs write the elements
-- alone. Malformed XML or more than 1000 objects fail the call.
CREATE PROCEDURE sp_search_xml_list(
  IN p_xml LONGTEXT,
  IN p_element VARCHAR(32),
  OUT p_count INT,
  OUT p_path VARCHAR(48)
)
NO SQL
SQL SECURITY DEFINER
BEGIN
  SET p_count = ExtractValue(p_xml, 'count(/objlist/item)');
  SET p_path = '/objlist/item';
  IF p_count = 0 THEN
    SET p_count = ExtractValue(p_xml, CONCAT('count(//', p_element, ')'));
    SET p_path = CONCAT('//', p_element);
  END IF;
  IF p_count IS NULL THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: malformed field list';
  ELSEIF p_count > 1000 THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: too many fields in a list';
  END IF;
END//

-- The plain columns of sys_doc that a search may select and order by
-- (the whitelist's own, see sp_search_column), comma-separated.
CREATE FUNCTION sp_search_doccols() RETURNS TEXT
DETERMINISTIC NO SQL
SQL SECURITY DEFINER
RETURN 'gdocid,arcid,userid,docdate,docname,filename,filetype,docloc,oriloc,extloc,srcloc,pagecount,sha1,checkout,editmode,modified,modified_userid,expired,expired_userid,expired_setby,expired_flags'//

-- The day of a date text: "yyyy-mm-dd" or "dd.mm.yyyy", each optionally
-- followed by a time, which is ignored; NULL for NULL or blanks. Any other
-- text fails the call: a date condition is never dropped.
CREATE FUNCTION sp_search_day(p_text LONGTEXT) RETURNS DATE
DETERMINISTIC NO SQL
SQL SECURITY DEFINER
BEGIN
  DECLARE v_t VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
  DECLARE v_d DATE DEFAULT NULL;
  IF p_text IS NULL OR p_text REGEXP '^[[:space:]]*$' THEN
    RETURN NULL;
  END IF;
  SET v_t = LEFT(TRIM(p_text), 64);
  IF v_t REGEXP '^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([ T].*)?\\z' THEN
    SET v_d = STR_TO_DATE(REGEXP_SUBSTR(v_t, '^[0-9-]+'), '%Y-%m-%d');
  ELSEIF v_t REGEXP '^[0-9]{1,2}[.][0-9]{1,2}[.][0-9]{4}( .*)?\\z' THEN
    SET v_d = STR_TO_DATE(REGEXP_SUBSTR(v_t, '^[0-9.]+'), '%d.%m.%Y');
  END IF;
  IF v_d IS NULL OR v_d < '0001-01-01' THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: invalid date';
  END IF;
  RETURN v_d;
END//

-- The pattern of a search that a column contains the text: %, _ and \
-- in it are plain characters.
CREATE FUNCTION sp_search_contains(p_text LONGTEXT) RETURNS LONGTEXT
DETERMINISTIC NO SQL
SQL SECURITY DEFINER
RETURN CONCAT('%', REPLACE(REPLACE(REPLACE(p_text, '\\', '\\\\'), '%', '\\%'), '_', '\\_'), '%')//

-- A list of file types as FIND_IN_SET reads it: separated by commas,
-- semicolons or blanks, in lower case, without leading dots ('' for none).
CREATE FUNCTION sp_search_filetypes(p_text LONGTEXT) RETURNS LONGTEXT
DETERMINISTIC NO SQL
SQL SECURITY DEFINER
RETURN TRIM(BOTH ',' FROM REGEXP_REPLACE(LOWER(COALESCE(p_text, '')), '[[:space:],;]+[.]*|^[.]+', ','))//

-- The text of an element as ExtractValue gives it, with the character
-- references of XML resolved (ExtractValue leaves them as they stand).
CREATE FUNCTION sp_search_xml_text(p_text LONGTEXT) RETURNS LONGTEXT CHARACTER SET utf8mb4
DETERMINISTIC NO SQL
SQL SECURITY DEFINER
BEGIN
  DECLARE v_ref VARCHAR(16);
  DECLARE v_code BIGINT;
  DECLARE v_out LONGTEXT CHARACTER SET utf8mb4 DEFAULT '';
  DECLARE v_rest LONGTEXT CHARACTER SET utf8mb4;
  DECLARE v_at INT;
  IF p_text IS NULL OR LOCATE('&', p_text) = 0 THEN
    RETURN p_text;
  END IF;
  SET v_rest = p_text;
  SET v_at = LOCATE('&', v_rest);
  WHILE v_at > 0 DO
    SET v_out = CONCAT(v_out, LEFT(v_rest, v_at - 1));
    SET v_rest = SUBSTRING(v_rest, v_at);
    SET v_ref = REGEXP_SUBSTR(LEFT(v_rest, 12), '^&(amp|lt|gt|quot|apos|#[0-9]{1,7}|#x[0-9A-Fa-f]{1,6});');
    IF COALESCE(v_ref, '') = '' THEN
      SET v_out = CONCAT(v_out, '&');
      SET v_rest = SUBSTRING(v_rest, 2);
    ELSE
      IF v_ref LIKE '&#x%' THEN
        SET v_code = CONV(SUBSTRING(v_ref, 4, CHAR_LENGTH(v_ref) - 4), 16, 10);
      ELSEIF v_ref LIKE '&#%' THEN
        SET v_code = CAST(SUBSTRING(v_ref, 3, CHAR_LENGTH(v_ref) - 3) AS UNSIGNED);
      ELSE
        SET v_code = CASE v_ref WHEN '&amp;' THEN 38 WHEN '&lt;' THEN 60 WHEN '&gt;' THEN 62
                                WHEN '&quot;' THEN 34 ELSE 39 END;
      END IF;
      IF v_code > 1114111 THEN
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: invalid character reference in field list';
      END IF;
      SET v_out = CONCAT(v_out, CONVERT(CHAR(v_code USING utf32) USING utf8mb4));
      SET v_rest = SUBSTRING(v_rest, CHAR_LENGTH(v_ref) + 1);
    END IF;
    SET v_at = LOCATE('&', v_rest);
  END WHILE;
  RETURN CONCAT(v_out, v_rest);
END//

-- A search by one index value (the usual search's most frequent kind: one
-- document by its number) runs fixed statements of the field's own
-- procedure sp_search_<field> instead of a statement built as text for each
-- call, which MariaDB must parse and plan anew every time. sp_search_fields
-- writes one such procedure for every field of sys_addfields that names one
-- index table, with a statement per search mode of the field's type (text:
-- equal, pattern, range; number: equal, range; date: days), and drops those
-- of fields that are gone. A procedure reads the field's definition with
-- its first hit and answers only when the definition is still the one it
-- was written for (a date field checks it first, before it reads the value
-- as a date); otherwise, or without a procedure for the field, sp_search
-- builds the statement as before: a procedure that is missing or out of
-- date makes a search slower, never different. The procedure gives the ids
-- of the hits (at most 100; more are left to the built statement) in
-- @sp_search_hits, NULL when it gives no answer. One hit or none in one of
-- the usual column lists (p_cols: sp_search's lower-case list with a comma
-- at its end, ',' for the default one) it sends itself by a fixed
-- statement and sets '#' there; a statement that fails because a column
-- or table is gone has sent nothing.

-- A name as a quoted identifier (a backtick inside doubled).
CREATE FUNCTION sp_search_quoted(p_name TEXT) RETURNS TEXT CHARACTER SET utf8mb4
DETERMINISTIC NO SQL
SQL SECURITY DEFINER
RETURN CONCAT('`', REPLACE(p_name, '`', '``'), '`')//

-- The text of the procedure of field p_fn (a name add_<n>) in index table
-- p_idx with type p_type, '#md5' standing for its comment. Its steps, each
-- a statement by key without subqueries (a subquery costs a statement
-- of its own in planning, and a statement joined to the entries more than
-- the rest of a search by one value): the field's definition, which must
-- still be the one the procedure was written for (a value is read as a
-- date only then, and checked as a number only when the field's column
-- is still there); the first document of the condition with
-- its archive, name and date (a second one makes the statement fail with 1172 and leaves
-- it to the reading of several, at most 101 of them with their rights);
-- for one hit the rights of the searching user's own entries of the
-- archive and, only where they leave a bit of p_need missing, his groups
-- (a user in no group is in group 0) and their entries of the archive,
-- and where a bit is still missing the document's own entries. The
-- rights: the searching user's and his groups' entries of the document's
-- archive and of the document itself hold every bit of p_need. p_arcids:
-- checked archive ids, '' = any.
CREATE FUNCTION sp_search_field_text(p_fn VARCHAR(64), p_idx INT, p_type INT) RETURNS LONGTEXT CHARACTER SET utf8mb4
DETERMINISTIC NO SQL
SQL SECURITY DEFINER
BEGIN
  DECLARE v_col TEXT DEFAULT CONCAT('dx.', sp_search_quoted(p_fn));
  DECLARE v_text TEXT DEFAULT ' CONVERT(#v USING utf8mb4) COLLATE utf8mb4_unicode_ci';
  DECLARE v_num TEXT DEFAULT ' CAST(#v AS DECIMAL(65,30))';
  -- whose entry counts ('#' the table's alias; '#live' where a group's
  -- entry needs a live group)
  DECLARE v_who TEXT DEFAULT CONCAT('(#.userid = p_uid OR (#.userid = 0 AND #.groupid IN (SELECT gu.groupid',
    ' FROM sys_groupuser gu WHERE gu.userid = p_uid UNION ALL SELECT 0 FROM DUAL WHERE NOT EXISTS',
    ' (SELECT 1 FROM sys_groupuser g0 WHERE g0.userid = p_uid))#live))');
  -- a group's document entry counts only while its group is not marked
  -- deleted, as the server's readers count it
  DECLARE v_live TEXT DEFAULT ' AND NOT EXISTS (SELECT 1 FROM sys_group dg WHERE dg.groupid = d.groupid AND (dg.flags & 2) <> 0)';
  DECLARE v_from TEXT;
  DECLARE v_hits LONGTEXT;
  DECLARE v_modes LONGTEXT;
  DECLARE v_check TEXT DEFAULT '';
  DECLARE v_want TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci DEFAULT QUOTE(CONCAT(p_idx, ',', p_idx, ',', p_type));
  DECLARE v_all LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
  -- the archive list only where there is one: the test of an empty list
  -- costs its share on every search
  SET v_from = CONCAT(' FROM ', sp_search_quoted(CONCAT('sys_docidx_', p_idx)),
    ' dx JOIN sys_doc sd ON sd.gdocid = dx.gdocid WHERE #cond');
  SET v_hits = CONCAT(' IF p_arcids = '''' THEN',
    ' SELECT sd.gdocid, sd.gdocid, sd.arcid, sd.docname, sd.docdate INTO v_ids, v_id, v_arc, v_name, v_date', v_from,
    ' LIMIT 2;',
    ' ELSE SELECT sd.gdocid, sd.gdocid, sd.arcid, sd.docname, sd.docdate INTO v_ids, v_id, v_arc, v_name, v_date', v_from,
    ' AND FIND_IN_SET(sd.arcid, p_arcids) > 0 LIMIT 2; END IF;',
    ' IF v_n > 1 THEN',
    ' SELECT COUNT(*), GROUP_CONCAT(h.gdocid) INTO v_n, v_ids FROM (SELECT sd.gdocid', v_from,
    ' AND (p_arcids = '''' OR FIND_IN_SET(sd.arcid, p_arcids) > 0)',
    ' AND ((COALESCE((SELECT BIT_OR(COALESCE(x.rights + 0, 0)) FROM sys_arcxs x WHERE x.arcid = sd.arcid AND ',
    REPLACE(REPLACE(v_who, '#live', ''), '#', 'x'), '), 0) | COALESCE((SELECT BIT_OR(COALESCE(d.rights + 0, 0)) FROM sys_docxs d',
    ' WHERE d.gdocid = sd.gdocid AND ', REPLACE(REPLACE(v_who, '#live', v_live), '#', 'd'),
    '), 0)) & p_need) = p_need LIMIT 101) h;',
    ' ELSEIF v_n = 1 THEN SET v_one = 1; END IF;');
  IF p_type IN (1, 12) THEN
    -- dates by day
    SET v_modes = CONCAT(' SET v_lo = sp_search_day(p_val),',
      ' v_hi = COALESCE(sp_search_day(NULLIF(p_high, '''')), sp_search_day(p_val)) + INTERVAL 1 DAY;',
      REPLACE(v_hits, '#cond', CONCAT(v_col, ' >= v_lo AND ', v_col, ' < v_hi')));
  ELSEIF p_type IN (6, 7, 8) THEN
    SET v_modes = CONCAT(' IF p_high <> '''' THEN',
      REPLACE(v_hits, '#cond', CONCAT(v_col, ' BETWEEN', REPLACE(v_num, '#v', 'p_val'), ' AND',
                                      REPLACE(v_num, '#v', 'p_high'))),
      ' ELSE', REPLACE(v_hits, '#cond', CONCAT(v_col, ' =', REPLACE(v_num, '#v', 'p_val'))), ' END IF;');
    -- a value that is no number fails the search, once the statement
    -- has shown that the field's column is still there (else the general
    -- reading refuses the field as it must)
    SET v_check = CONCAT(' IF v_def = #want AND (NOT CAST(p_val AS BINARY) REGEXP ''^-?[0-9]{1,30}([.][0-9]{1,30})?\\\\z''',
      ' OR NOT CAST(p_high AS BINARY) REGEXP ''^(-?[0-9]{1,30}([.][0-9]{1,30})?)?\\\\z'') THEN',
      ' SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''sp_search: invalid number for an index field''; END IF;');
  ELSE
    SET v_modes = CONCAT(' IF p_high <> '''' THEN',
      REPLACE(v_hits, '#cond', CONCAT(v_col, ' BETWEEN', REPLACE(v_text, '#v', 'p_val'), ' AND',
                                      REPLACE(v_text, '#v', 'p_high'))),
      ' ELSEIF p_pattern IS NOT NULL THEN',
      REPLACE(v_hits, '#cond', CONCAT(v_col, ' LIKE', REPLACE(v_text, '#v', 'p_pattern'))),
      ' ELSE', REPLACE(v_hits, '#cond', CONCAT(v_col, ' =', REPLACE(v_text, '#v', 'p_val'))), ' END IF;');
  END IF;
  SET v_all = CONCAT('CREATE OR REPLACE PROCEDURE ', sp_search_quoted(CONCAT('sp_search_', p_fn)), '(',
    'IN p_uid BIGINT UNSIGNED, IN p_need BIGINT UNSIGNED, IN p_arcids TEXT,',
    ' IN p_val LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,',
    ' IN p_high LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,',
    ' IN p_pattern LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci, IN p_cols TEXT)',
    ' READS SQL DATA SQL SECURITY DEFINER COMMENT ''#md5'' BEGIN',
    ' DECLARE v_def TEXT; DECLARE v_n INT DEFAULT 1; DECLARE v_ids TEXT; DECLARE v_lo DATE; DECLARE v_hi DATE;',
    ' DECLARE v_arc INT; DECLARE v_one INT DEFAULT 0; DECLARE v_groups TEXT; DECLARE v_r BIGINT UNSIGNED;',
    -- the first hit's columns of the usual lists, of sys_doc's types: a
    -- single hit's row is sent from them, for a statement that opens no
    -- table costs little beside its sending (the ids as COALESCE(v, 0),
    -- which the server describes as it describes a NOT NULL column)
    ' DECLARE v_id BIGINT; DECLARE v_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;',
    ' DECLARE v_date DATETIME;',
    -- a column or table that is gone: the definition changed since
    ' DECLARE CONTINUE HANDLER FOR SQLSTATE ''42S22'', SQLSTATE ''42S02'' SET v_def = NULL, v_n = -1;',
    -- the first hit's statement: a second hit, or none
    ' DECLARE CONTINUE HANDLER FOR 1172 SET v_n = 2;',
    ' DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_n = 0;',
    ' SET @sp_search_hits = NULL;',
    ' SELECT CONCAT(MIN(af.indextableid), '','', MAX(af.indextableid), '','', MIN(af.`type`)) INTO v_def',
    ' FROM sys_addfields af WHERE af.fieldname = ', QUOTE(p_fn), ';',
    ' IF v_def = #want THEN', v_modes, v_check,
    ' IF v_one = 1 THEN',
    -- the user's own entries of the archive first, by key: where they
    -- grant every bit, his groups need not be read (the list's aggregate
    -- builds a temporary table, and the entries of the user or one of his
    -- groups cost a range each in planning)
    ' SELECT COALESCE(BIT_OR(COALESCE(x.rights + 0, 0)), 0) INTO v_r FROM sys_arcxs x WHERE x.arcid = v_arc',
    ' AND x.userid = p_uid;',
    ' IF (v_r & p_need) <> p_need THEN',
    ' SELECT IF(COUNT(*) = 0, ''0'', GROUP_CONCAT(gu.groupid)) INTO v_groups FROM sys_groupuser gu WHERE gu.userid = p_uid;',
    ' SELECT v_r | COALESCE(BIT_OR(COALESCE(x.rights + 0, 0)), 0) INTO v_r FROM sys_arcxs x WHERE x.arcid = v_arc',
    ' AND x.userid = 0 AND FIND_IN_SET(x.groupid, v_groups) > 0;',
    ' IF (v_r & p_need) <> p_need THEN',
    ' SELECT v_r | COALESCE(BIT_OR(COALESCE(d.rights + 0, 0)), 0) INTO v_r FROM sys_docxs d WHERE d.gdocid = v_ids',
    ' AND (d.userid = p_uid OR (d.userid = 0 AND FIND_IN_SET(d.groupid, v_groups) > 0', v_live, ')); END IF; END IF;',
    -- a user in more groups than a list holds: left to the built statement
    -- (no list read, where his own entries granted it: nothing was cut)
    ' SET v_n = IF(COALESCE(CHAR_LENGTH(v_groups), 0) >= @@SESSION.group_concat_max_len, 101, (v_r & p_need) = p_need);',
    ' SET v_ids = IF(v_n = 1, v_ids, NULL); END IF;',
    -- a list cut at group_concat_max_len would name other documents
    ' IF v_n BETWEEN 0 AND 100 AND v_def = #want AND COALESCE(CHAR_LENGTH(v_ids), 0) < @@SESSION.group_concat_max_len THEN',
    -- one hit or none in one of the usual column lists: its row sent by
    -- a fixed statement ('#'), which a statement built as text would
    -- prepare anew on every search
    -- (the single first hit's row from its values, read with it; one
    -- left of several by their rights from sys_doc, for the values read
    -- with the first of them may be another one's)
    ' IF v_n <= 1 AND p_cols = ''gdocid,docname,docdate,'' THEN',
    ' IF v_one = 1 OR v_n = 0 THEN',
    ' SELECT COALESCE(v_id, 0) AS gdocid, v_name AS docname, v_date AS docdate FROM DUAL WHERE v_n = 1;',
    ' ELSE SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doc sd WHERE sd.gdocid = v_ids; END IF;',
    ' SET @sp_search_hits = IF(v_n >= 0, ''#'', NULL);',
    ' ELSEIF v_n <= 1 AND p_cols = '','' THEN',
    ' IF v_one = 1 OR v_n = 0 THEN',
    ' SELECT COALESCE(v_id, 0) AS gdocid, COALESCE(v_arc, 0) AS arcid, v_name AS docname, v_date AS docdate FROM DUAL',
    ' WHERE v_n = 1;',
    ' ELSE SELECT sd.gdocid, sd.arcid, sd.docname, sd.docdate FROM sys_doc sd WHERE sd.gdocid = v_ids; END IF;',
    ' SET @sp_search_hits = IF(v_n >= 0, ''#'', NULL);',
    ' ELSE SET @sp_search_hits = COALESCE(v_ids, ''''); END IF; END IF; END IF; END');
  RETURN REPLACE(v_all, '#want', v_want);
END//

-- Writes the procedure of every field that has none or an outdated one
-- (its comment is the MD5 of its text) and drops those of fields that are
-- gone. Fields of several index tables or with a name other than add_<n>
-- (the whole name: `\z`, for `$` also matches before a line end at the
-- end) get none: sp_search builds their statements (or refuses them). Runs
-- with the definer's rights, so the procedures are the definer's; a
-- caller of sp_search needs no right on them. Each statement commits.
-- One field never keeps the others from their procedures: a name that
-- starts as add_ but is no such name, and a procedure that cannot be
-- written or dropped, are skipped and named (quoted, joined by ', ') in
-- @sp_search_fields_skipped for the caller's log (NULL when none was).
CREATE PROCEDURE sp_search_fields()
MODIFIES SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_done INT DEFAULT 0;
  DECLARE v_fn VARCHAR(64);
  DECLARE v_idx INT;
  DECLARE v_type INT;
  DECLARE v_text LONGTEXT;
  DECLARE v_sum VARCHAR(32);
  DECLARE v_want LONGTEXT DEFAULT '{}';
  DECLARE v_have LONGTEXT;    -- the generated procedures: name -> comment
  DECLARE v_skipped LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci DEFAULT NULL;
  DECLARE c_fields CURSOR FOR
    SELECT LOWER(af.fieldname), MIN(af.indextableid), MIN(af.`type`) FROM sys_addfields af
     WHERE CAST(LOWER(af.fieldname) AS BINARY) REGEXP '^add_[0-9]{1,9}\\z'
     GROUP BY LOWER(af.fieldname)
    HAVING MIN(af.indextableid) = MAX(af.indextableid) AND MIN(af.`type`) IS NOT NULL;
  DECLARE c_gone CURSOR FOR
    SELECT k.n FROM JSON_TABLE(JSON_KEYS(v_have), '$[*]' COLUMNS (n VARCHAR(64) PATH '$')) k
     WHERE JSON_VALUE(v_want, CONCAT('$."', k.n, '"')) IS NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_done = 1;
  SET @sp_search_fields_skipped = NULL;
  SELECT GROUP_CONCAT(DISTINCT QUOTE(af.fieldname) ORDER BY af.fieldname SEPARATOR ', ') INTO v_skipped
    FROM sys_addfields af
   WHERE LOWER(af.fieldname) LIKE 'add%'
     AND NOT CAST(LOWER(af.fieldname) AS BINARY) REGEXP '^add_[0-9]{1,9}\\z';
  SELECT COALESCE(JSON_OBJECTAGG(r.ROUTINE_NAME, r.ROUTINE_COMMENT), '{}') INTO v_have
    FROM information_schema.ROUTINES r
   WHERE r.ROUTINE_SCHEMA = DATABASE() AND r.ROUTINE_TYPE = 'PROCEDURE'
     AND CAST(r.ROUTINE_NAME AS BINARY) REGEXP '^sp_search_add_[0-9]{1,9}\\z';
  OPEN c_fields;
  fields: LOOP
    FETCH c_fields INTO v_fn, v_idx, v_type;
    IF v_done THEN
      LEAVE fields;
    END IF;
    SET v_text = sp_search_field_text(v_fn, v_idx, v_type);
    SET v_sum = MD5(v_text);
    SET v_want = JSON_SET(v_want, CONCAT('$."sp_search_', v_fn, '"'), 1);
    IF NOT COALESCE(JSON_VALUE(v_have, CONCAT('$."sp_search_', v_fn, '"')) = v_sum, FALSE) THEN
      SET v_text = REPLACE(v_text, '#md5', v_sum);
      BEGIN
        DECLARE CONTINUE HANDLER FOR SQLEXCEPTION SET v_skipped = CONCAT_WS(', ', v_skipped, QUOTE(v_fn));
        EXECUTE IMMEDIATE v_text;
      END;
    END IF;
  END LOOP;
  CLOSE c_fields;
  SET v_done = 0;
  OPEN c_gone;
  gone: LOOP
    FETCH c_gone INTO v_fn;
    IF v_done THEN
      LEAVE gone;
    END IF;
    SET v_text = CONCAT('DROP PROCEDURE IF EXISTS ', sp_search_quoted(v_fn));
    BEGIN
      DECLARE CONTINUE HANDLER FOR SQLEXCEPTION SET v_skipped = CONCAT_WS(', ', v_skipped, QUOTE(v_fn));
      EXECUTE IMMEDIATE v_text;
    END;
  END LOOP;
  CLOSE c_gone;
  SET @sp_search_fields_skipped = v_skipped;
END//

-- The general reading of a search: every search that sp_search does not
-- build itself. It takes sp_search's parameters that have an effect, in
-- their order.
-- The resubmission conditions (rows of sys_timer, alias tmr) and, in search
-- type 4, the rows' own visibility; of sp_search_general.
CREATE PROCEDURE sp_search_resub_conditions(
  IN prm_searchtype INT,
  IN prm_timref LONGTEXT,
  IN prm_resubstate INT,
  IN prm_resubuserid BIGINT,
  IN prm_resubuserid_negated SMALLINT,
  IN prm_resubcontrollerid BIGINT,
  IN prm_resubcontrollerid_negated SMALLINT,
  IN prm_resubstate_negated SMALLINT,
  IN prm_resubuserid_list LONGTEXT,
  IN prm_resubnotstate INT,
  INOUT v_c LONGTEXT,
  INOUT v_a TEXT,
  INOUT v_f LONGTEXT,
  INOUT v_joinmask INT,
  INOUT v_users LONGTEXT,
  INOUT v_r LONGTEXT,
  INOUT v_t LONGTEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT,
  INOUT v_ufrag TEXT,
  INOUT v_gfrag TEXT,
  INOUT v_c2 LONGTEXT,
  INOUT v_rights_tmr LONGTEXT,
  INOUT v_lists INT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  -- resubmissions (rows of sys_timer, alias tmr)
  SET v_t = REGEXP_REPLACE(COALESCE(prm_timref, ''), '[[:space:]]+', '');
  IF v_t <> '' THEN
    IF NOT CAST(v_t AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10})*\\z' THEN
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: invalid resubmission reference list';
    END IF;
    CALL sp_search_bind(v_args, v_nargs, v_t, 'text', v_a);
    SET v_r = CONCAT(v_r, ' AND FIND_IN_SET(tmr.timref, ', v_a, ') > 0');
  END IF;
  IF prm_resubstate > 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_resubstate, 'uint', v_a);
    SET v_r = CONCAT(v_r, ' AND ', IF(prm_resubstate_negated = 1, 'NOT ', ''), '((tmr.`status` & ', v_a, ') = ', v_a, ')');
  END IF;
  IF prm_resubnotstate > 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_resubnotstate, 'uint', v_a);
    SET v_r = CONCAT(v_r, ' AND (tmr.`status` & ', v_a, ') = 0');
  END IF;
  -- the worker, by id or out of a list
  SET v_c = '';
  IF prm_resubuserid >= 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_resubuserid, 'int', v_a);
    SET v_c = CONCAT('tmr.userid_work = ', v_a);
  END IF;
  SET v_t = REGEXP_REPLACE(COALESCE(prm_resubuserid_list, ''), '[[:space:]]+', '');
  IF v_t <> '' THEN
    IF NOT CAST(v_t AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10})*\\z' THEN
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: invalid resubmission user list';
    END IF;
    CALL sp_search_bind_list(v_args, v_nargs, v_t, 100, v_c2);
    IF v_c2 IS NOT NULL THEN
      SET v_c = CONCAT(v_c, IF(v_c = '', '', ' OR '), 'tmr.userid_work IN ', v_c2);
    ELSE
      SET v_lists = 1, @sp_search_workers = v_t;
      SET v_c = CONCAT(v_c, IF(v_c = '', '', ' OR '), 'tmr.userid_work IN (SELECT wj.id FROM ',
                       'JSON_TABLE(CONCAT(''['', @sp_search_workers, '']''), ''$[*]'' COLUMNS (id BIGINT PATH ''$''))', ' wj)');
    END IF;
  END IF;
  IF v_c <> '' THEN
    SET v_r = CONCAT(v_r, ' AND ', IF(prm_resubuserid_negated = 1, 'NOT ', ''), '(', v_c, ')');
  END IF;
  IF prm_resubcontrollerid >= 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_resubcontrollerid, 'int', v_a);
    SET v_r = CONCAT(v_r, ' AND ', IF(prm_resubcontrollerid_negated = 1, 'NOT ', ''), '(tmr.userid_shed = ', v_a, ')');
  END IF;
  IF prm_searchtype = 4 OR v_joinmask & 128 THEN
    -- the users away today with one of the users as substitute (directly
    -- or through a chain of substitutes): their resubmissions are the
    -- users' too (for the rows of search type 4 and for the notes)
    WITH RECURSIVE away (id) AS (
        SELECT h.userid_src FROM sys_holiday h
         WHERE h.userid_dst IN (SELECT uj.id FROM JSON_TABLE(CONCAT('[', v_users, ']'), '$[*]'
                                                               COLUMNS (id BIGINT PATH '$')) uj WHERE uj.id > 0)
           AND CURDATE() BETWEEN h.`start` AND h.`end`
        UNION
        SELECT h.userid_src FROM sys_holiday h JOIN away a ON h.userid_dst = a.id
         WHERE CURDATE() BETWEEN h.`start` AND h.`end`)
      SELECT GROUP_CONCAT(id) INTO v_t FROM away;
    IF CHAR_LENGTH(v_t) >= @@SESSION.group_concat_max_len THEN
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: too many absent users';
    END IF;
    SET v_lists = 1, @sp_search_absent = COALESCE(v_t, '');
  END IF;
  IF prm_searchtype = 4 THEN
    -- one row per resubmission: visible by the document's rights, or when
    -- it is addressed to one of the users or of their groups, or to a user
    -- he stands in for (above)
    SET v_joinmask = v_joinmask | 8;
    SET v_rights_tmr = CONCAT(' OR tmr.userid_work IN ', v_ufrag,
      ' OR tmr.userid_work IN (SELECT aj.id FROM ', 'JSON_TABLE(CONCAT(''['', @sp_search_absent, '']''), ''$[*]'' COLUMNS (id BIGINT PATH ''$''))', ' aj)',
      ' OR (tmr.groupid <> 0 AND tmr.groupid IN ', v_gfrag, ')');
    SET v_f = CONCAT(v_f, v_r);
  ELSEIF v_r <> '' THEN
    SET v_f = CONCAT(v_f, ' AND EXISTS (SELECT 1 FROM sys_timer rt WHERE rt.gdocid = sd.gdocid',
                     REPLACE(v_r, 'tmr.', 'rt.'), ')');
  END IF;
END//

-- The resubmission poll of the tray program (search type 4 with its column
-- list, one user, the list of workers, the week's end and the done bit,
-- nothing else), as one fixed statement: the general reading spends more
-- on reading the columns, the rights and the filters step by step than the
-- statement costs. It gives what sp_search_general gives for the same
-- values (the same rights, absences, rows, columns and order). sp_search
-- hands it only searches whose other filters are all unset; p_done = 0
-- when the poll does not read the search after all, which then goes to
-- the general reading (also for a refusal: a malformed list is refused
-- there, with its message).
CREATE PROCEDURE sp_search_poll(
  IN prm_direction LONGTEXT,
  IN prm_limit INT,
  IN prm_userid BIGINT,
  IN prm_userlist LONGTEXT,
  IN prm_rightsmask BIGINT,
  IN prm_selected_cols LONGTEXT,
  IN prm_addfield_xml LONGTEXT,
  IN prm_stsfield_xml LONGTEXT,
  IN prm_sqlwhere_operator LONGTEXT,
  IN prm_resubdate LONGTEXT,
  IN prm_resubdate_high LONGTEXT,
  IN prm_resubdate_negated SMALLINT,
  IN prm_resubalarm LONGTEXT,
  IN prm_resubalarm_high LONGTEXT,
  IN prm_resubalarm_negated SMALLINT,
  IN prm_resubstate INT,
  IN prm_resubstate_negated SMALLINT,
  IN prm_resubnotstate INT,
  IN prm_resubuserid_list LONGTEXT,
  OUT p_done INT
)
READS SQL DATA
SQL SECURITY DEFINER
body: BEGIN
  DECLARE v_uid BIGINT UNSIGNED;
  DECLARE v_list LONGTEXT;    -- the workers (then padded to ten with the first)
  DECLARE v_groups LONGTEXT;  -- the user's groups (0 when he has none)
  DECLARE v_full LONGTEXT;    -- the archives whose entries grant "list"
  DECLARE v_absent LONGTEXT;  -- the users away today whom he stands in for
  DECLARE v_docxs INT;        -- a document entry may grant "list"
  DECLARE v_w0, v_w1, v_w2, v_w3, v_w4, v_w5, v_w6, v_w7, v_w8, v_w9 BIGINT;
  DECLARE v_dlo, v_dhi, v_alo, v_ahi DATE;
  DECLARE v_limit BIGINT UNSIGNED;
  SET p_done = 0;
  -- one user above 0 (as sp_search reads him for the usual search), the
  -- tray program's columns as it sends them, no order of its own and the
  -- ascending one, "list" alone, no field list, a valid operator, and a
  -- list of at most ten workers
  SET v_uid = CASE WHEN CAST(prm_userlist AS BINARY) REGEXP '^[0-9]{1,10}\\z' THEN CAST(prm_userlist AS UNSIGNED)
                   WHEN (COALESCE(prm_userlist, '') = '' OR CAST(prm_userlist AS BINARY) REGEXP '^-[0-9]{1,10}\\z')
                        AND prm_userid BETWEEN 1 AND 9999999999 THEN prm_userid END;
  SET v_list = REPLACE(COALESCE(prm_resubuserid_list, ''), ' ', '');
  IF NOT COALESCE(v_uid > 0
      AND CAST(prm_selected_cols AS BINARY) = CAST(CONCAT('gdocid,editmode,arcid,timid,tmr.timref,date,alarm,tmr.modified,',
            'tmr.groupid,userid_shed,userid_work, IF (tmr.groupid <> 0, grwork.groupname, suwork.username) AS user_work,',
            ' sushed.username as user_shed, status, tmr.options') AS BINARY)
      AND LOWER(TRIM(COALESCE(prm_direction, ''))) NOT IN ('desc', 'descending')
      AND (prm_rightsmask IS NULL OR prm_rightsmask <= 1)
      AND (prm_addfield_xml IS NULL OR TRIM(prm_addfield_xml) IN ('', 'None'))
      AND (prm_stsfield_xml IS NULL OR TRIM(prm_stsfield_xml) IN ('', 'None'))
      AND (prm_sqlwhere_operator IS NULL
           OR CHAR_LENGTH(TRIM(prm_sqlwhere_operator)) <= 3 AND UPPER(TRIM(prm_sqlwhere_operator)) IN ('', 'AND', 'OR'))
      AND CAST(v_list AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10}){0,9}\\z', FALSE) THEN
    LEAVE body;
  END IF;
  SET v_list = CONCAT(v_list, REPEAT(CONCAT(',', SUBSTRING_INDEX(v_list, ',', 1)), 9));
  SET v_w0 = SUBSTRING_INDEX(v_list, ',', 1), v_w1 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 2), ',', -1),
      v_w2 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 3), ',', -1), v_w3 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 4), ',', -1),
      v_w4 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 5), ',', -1), v_w5 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 6), ',', -1),
      v_w6 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 7), ',', -1), v_w7 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 8), ',', -1),
      v_w8 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 9), ',', -1), v_w9 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_list, ',', 10), ',', -1);
  -- His groups ("0" when he has none, so that the entries of group 0 are
  -- his then, as the general reading has it), read first: as subqueries of
  -- the next statement (the list, the test of an entry's group and the
  -- test for none) they cost more than a statement of their own. A list
  -- longer than group_concat_max_len holds fails this statement (as a
  -- warning made an error): the general reading reads such a search.
  BEGIN
    DECLARE EXIT HANDLER FOR 1260 SET v_groups = NULL;
    SELECT IF(COUNT(*) = 0, '0', GROUP_CONCAT(DISTINCT gu.groupid)) INTO v_groups
      FROM sys_groupuser gu WHERE gu.userid = v_uid;
  END;
  IF v_groups IS NULL THEN
    LEAVE body;
  END IF;
  -- The archives that grant him "list", whether a document entry could be
  -- his or a group's, and the users he stands in for today (directly or
  -- through a chain of substitutes).
  SELECT GROUP_CONCAT(xs.arcid),
         EXISTS (SELECT 1 FROM sys_docxs dx WHERE dx.userid IN (0, v_uid)),
         (WITH RECURSIVE away (id) AS (
              SELECT h.userid_src FROM sys_holiday h
               WHERE h.userid_dst = v_uid AND CURDATE() BETWEEN h.`start` AND h.`end`
              UNION
              SELECT h.userid_src FROM sys_holiday h JOIN away a ON h.userid_dst = a.id
               WHERE CURDATE() BETWEEN h.`start` AND h.`end`)
          SELECT GROUP_CONCAT(id) FROM away)
    INTO v_full, v_docxs, v_absent
    FROM sys_arcxs xs
   WHERE (xs.rights & 1) = 1 AND (xs.userid = v_uid OR (xs.userid = 0 AND FIND_IN_SET(xs.groupid, v_groups) > 0));
  -- a list that group_concat_max_len cut: the general reading
  IF GREATEST(COALESCE(CHAR_LENGTH(v_groups), 0), COALESCE(CHAR_LENGTH(v_full), 0),
              COALESCE(CHAR_LENGTH(v_absent), 0)) >= @@SESSION.group_concat_max_len THEN
    LEAVE body;
  END IF;
  -- The days, refused as the general reading refuses them. The week's end
  -- of the tray program, a day "yyyy-mm-dd", is read here when it is one
  -- (each test in turn: a date function warns on a day that is none, and a
  -- warning fails the step); any other text by sp_search_day, whose call
  -- costs more than the rest of these steps.
  SET v_dhi = CASE WHEN NOT CAST(prm_resubdate_high AS BINARY) REGEXP '^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])\\z'
                     OR LEFT(prm_resubdate_high, 4) = '0000' THEN NULL
                   WHEN SUBSTRING(prm_resubdate_high, 9, 2) + 0 > DAY(LAST_DAY(CONCAT(LEFT(prm_resubdate_high, 7), '-01'))) THEN NULL
                   ELSE STR_TO_DATE(prm_resubdate_high, '%Y-%m-%d') END;
  SET v_dlo = IF(COALESCE(prm_resubdate, '') = '', NULL, sp_search_day(prm_resubdate)),
      v_dhi = COALESCE(v_dhi, IF(COALESCE(prm_resubdate_high, '') = '', NULL, sp_search_day(prm_resubdate_high))) + INTERVAL 1 DAY,
      v_alo = IF(COALESCE(prm_resubalarm, '') = '', NULL, sp_search_day(prm_resubalarm)),
      v_ahi = IF(COALESCE(prm_resubalarm_high, '') = '', NULL, sp_search_day(prm_resubalarm_high)) + INTERVAL 1 DAY,
      v_limit = IF(prm_limit IS NULL OR prm_limit <= 0, 18446744073709551615, prm_limit);
  -- Visible by the document's rights, or addressed to him, to a user he
  -- stands in for, or to one of his groups; then the filters, each as the
  -- general reading writes it (a negated range also holds where the day
  -- is NULL, a state test does not).
  SELECT sd.`gdocid` AS `gdocid`, sd.`editmode` AS `editmode`, sd.`arcid` AS `arcid`, tmr.`timid` AS `timid`,
         tmr.`timref` AS `timref`, tmr.`date` AS `date`, tmr.`alarm` AS `alarm`, tmr.`modified` AS `modified`,
         tmr.`groupid` AS `groupid`, tmr.`userid_shed` AS `userid_shed`, tmr.`userid_work` AS `userid_work`,
         IF(tmr.groupid <> 0, grwork.groupname, suwork.username) AS `user_work`, sushed.`username` AS `user_shed`,
         tmr.`status` AS `status`, tmr.`options` AS `options`
    FROM sys_doc sd JOIN sys_timer tmr ON tmr.gdocid = sd.gdocid
    LEFT JOIN sys_group grwork ON grwork.groupid = tmr.groupid
    LEFT JOIN sys_user suwork ON suwork.userid = tmr.userid_work
    LEFT JOIN sys_user sushed ON sushed.userid = tmr.userid_shed
   WHERE (FIND_IN_SET(sd.arcid, v_full) > 0
          OR v_docxs AND EXISTS (SELECT 1 FROM sys_docxs x WHERE x.gdocid = sd.gdocid AND (x.rights & 1) = 1
                                    AND (x.userid = v_uid OR (x.userid = 0 AND FIND_IN_SET(x.groupid, v_groups) > 0
                                         AND NOT EXISTS (SELECT 1 FROM sys_group xg
                                              WHERE xg.groupid = x.groupid AND (xg.flags & 2) <> 0))))
          OR tmr.userid_work = v_uid OR FIND_IN_SET(tmr.userid_work, v_absent) > 0
          OR (tmr.groupid <> 0 AND FIND_IN_SET(tmr.groupid, v_groups) > 0))
     AND (v_dlo IS NULL AND v_dhi IS NULL
          OR COALESCE((v_dlo IS NULL OR tmr.`date` >= v_dlo) AND (v_dhi IS NULL OR tmr.`date` < v_dhi), FALSE)
             <> COALESCE(prm_resubdate_negated = 1, FALSE))
     AND (v_alo IS NULL AND v_ahi IS NULL
          OR COALESCE((v_alo IS NULL OR tmr.alarm >= v_alo) AND (v_ahi IS NULL OR tmr.alarm < v_ahi), FALSE)
             <> COALESCE(prm_resubalarm_negated = 1, FALSE))
     AND (COALESCE(prm_resubstate, 0) <= 0
          OR ((tmr.`status` & prm_resubstate) = prm_resubstate) <> COALESCE(prm_resubstate_negated = 1, FALSE))
     AND (COALESCE(prm_resubnotstate, 0) <= 0 OR (tmr.`status` & prm_resubnotstate) = 0)
     AND tmr.userid_work IN (v_w0, v_w1, v_w2, v_w3, v_w4, v_w5, v_w6, v_w7, v_w8, v_w9)
   ORDER BY sd.`gdocid` ASC, tmr.timid ASC LIMIT v_limit;
  SET p_done = 1;
END//

-- The state-field conditions of prm_stsfield_xml; of sp_search_general.
CREATE PROCEDURE sp_search_state_conditions(
  IN prm_stsfield_xml LONGTEXT,
  INOUT v_p VARCHAR(64),
  INOUT v_c LONGTEXT,
  INOUT v_i INT,
  INOUT v_n VARCHAR(64),
  INOUT v_a TEXT,
  INOUT v_f LONGTEXT,
  INOUT v_frag TEXT,
  INOUT v_or INT,
  INOUT v_idxtabs LONGTEXT,
  INOUT v_idxjoins LONGTEXT,
  INOUT v_joinmask INT,
  INOUT v_has_doctxt INT,
  INOUT v_doccols TEXT,
  INOUT v_t LONGTEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT,
  INOUT v_msg VARCHAR(128),
  INOUT v_xml LONGTEXT,
  INOUT v_xp VARCHAR(32),
  INOUT v_cnt INT,
  INOUT v_val LONGTEXT,
  INOUT v_high LONGTEXT,
  INOUT v_fn LONGTEXT,
  INOUT v_neg INT,
  INOUT v_acc LONGTEXT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  -- state fields: a true value needs every bit of the mask, a false one none
  SET v_xml = COALESCE(prm_stsfield_xml, '');
  IF TRIM(v_xml) NOT IN ('', 'None') THEN
    CALL sp_search_xml_list(v_xml, 'VelkornStatefield', v_cnt, v_xp);
    SET v_acc = '';
    SET v_i = 1;
    WHILE v_i <= v_cnt DO
      SET v_p = CONCAT(v_xp, '[', v_i, ']/');
      SET v_val = LOWER(TRIM(ExtractValue(v_xml, CONCAT(v_p, '_VelkornStatefield__value'))));
      IF v_val = '' THEN
        SET v_val = LOWER(TRIM(ExtractValue(v_xml, CONCAT(v_p, 'value'))));
      END IF;
      SET v_high = TRIM(ExtractValue(v_xml, CONCAT(v_p, '_VelkornStatefield__bitmask')));
      IF v_high = '' THEN
        SET v_high = TRIM(ExtractValue(v_xml, CONCAT(v_p, 'bitmask')));
      END IF;
      IF v_val IN ('true', '1', 'false', '0') AND CAST(v_high AS BINARY) REGEXP '^[0-9]{1,19}\\z' AND v_high <> '0' THEN
        SET v_t = TRIM(ExtractValue(v_xml, CONCAT(v_p, 'indexcolumnid')));
        SET v_fn = CONCAT('docstate_', IF(v_t = '', '0', v_t));
        SET v_frag = NULL;
        IF CAST(v_fn AS BINARY) REGEXP '^docstate_[0-9]{1,4}\\z' THEN
          CALL sp_search_column(v_fn, NULL, v_has_doctxt, v_doccols, v_n, v_frag, v_joinmask, v_idxtabs, v_idxjoins);
        END IF;
        IF v_frag IS NULL THEN
          SET v_msg = CONCAT('sp_search: unknown state column: ', LEFT(v_fn, 60));
          SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v_msg;
        END IF;
        SET v_neg = LOWER(TRIM(ExtractValue(v_xml, CONCAT(v_p, 'negated')))) IN ('true', '1');
        SET v_or = LOWER(TRIM(ExtractValue(v_xml, CONCAT(v_p, 'or_junction')))) IN ('true', '1');
        CALL sp_search_bind(v_args, v_nargs, v_high, 'uint', v_a);
        SET v_c = CONCAT('(COALESCE(', v_frag, ', 0) & ', v_a, ') = ', IF(v_val IN ('true', '1'), v_a, '0'));
        SET v_c = IF(v_neg, CONCAT('NOT (', v_c, ')'), CONCAT('(', v_c, ')'));
        SET v_acc = IF(v_acc = '', v_c, CONCAT('(', v_acc, IF(v_or, ' OR ', ' AND '), v_c, ')'));
      END IF;
      SET v_i = v_i + 1;
    END WHILE;
    IF v_acc <> '' THEN
      SET v_f = CONCAT(v_f, ' AND ', v_acc);
    END IF;
  END IF;
END//

-- The index-field conditions of prm_addfield_xml, joined left to right; of
-- sp_search_general.
CREATE PROCEDURE sp_search_field_conditions(
  IN prm_addfield_xml LONGTEXT,
  INOUT v_p VARCHAR(64),
  INOUT v_c LONGTEXT,
  INOUT v_i INT,
  INOUT v_n VARCHAR(64),
  INOUT v_a TEXT,
  INOUT v_f LONGTEXT,
  INOUT v_frag TEXT,
  INOUT v_or INT,
  INOUT v_idxtabs LONGTEXT,
  INOUT v_idxjoins LONGTEXT,
  INOUT v_joinmask INT,
  INOUT v_has_doctxt INT,
  INOUT v_doccols TEXT,
  INOUT v_t LONGTEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT,
  INOUT v_msg VARCHAR(128),
  INOUT v_b TEXT,
  INOUT v_xml LONGTEXT,
  INOUT v_xp VARCHAR(32),
  INOUT v_cnt INT,
  INOUT v_prefn LONGTEXT,
  INOUT v_predef TEXT,
  INOUT v_val LONGTEXT,
  INOUT v_high LONGTEXT,
  INOUT v_fn LONGTEXT,
  INOUT v_neg INT,
  INOUT v_acc LONGTEXT,
  INOUT v_sep VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_members TEXT,
  INOUT v_first LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_cnt2 INT;
  DECLARE v_type INT;
  DECLARE v_fidx INT;
  DECLARE v_one_field LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin; -- one field's members
  -- index fields: one condition per field of the list, joined left to right
  SET v_xml = COALESCE(prm_addfield_xml, '');
  IF TRIM(v_xml) NOT IN ('', 'None') THEN
    -- the server's form was counted with its first field; the helper's
    -- call only for any other list (the client programs' form, none, too
    -- many, malformed)
    SET v_cnt = IF(v_first IS NULL, ExtractValue(v_xml, 'count(/objlist/item)'), SUBSTRING_INDEX(v_first, v_sep, 1));
    SET v_xp = '/objlist/item';
    IF v_cnt IS NULL OR v_cnt = 0 OR v_cnt > 1000 THEN
      SET v_first = NULL;
      CALL sp_search_xml_list(v_xml, 'VelkornAddfield', v_cnt, v_xp);
    END IF;
    SET v_acc = '';
    SET v_i = 1;
    WHILE v_i <= v_cnt DO
      SET v_p = CONCAT(v_xp, '[', v_i, ']/');
      -- the field's members in one reading (see v_members); a field whose
      -- text holds the separator, member by member
      IF v_i = 1 AND v_first IS NOT NULL THEN
        SET v_one_field = SUBSTRING(v_first, LOCATE(v_sep, v_first) + 1);
      ELSE
        SET v_one_field = ExtractValue(v_xml, REPLACE(v_members, '#', v_p));
        IF CHAR_LENGTH(v_one_field) - CHAR_LENGTH(REPLACE(v_one_field, v_sep, '')) <> 5 THEN
          SET v_one_field = NULL;
        END IF;
      END IF;
      -- character references are resolved only in a text that has any:
      -- the function's call costs more than the test
      IF v_one_field IS NULL THEN
        SET v_val = ExtractValue(v_xml, CONCAT(v_p, '_VelkornAddfield__value'));
        IF COALESCE(v_val, '') = '' THEN
          SET v_val = ExtractValue(v_xml, CONCAT(v_p, 'value'));
        END IF;
      ELSE
        SET v_val = SUBSTRING_INDEX(v_one_field, v_sep, 1);
        IF v_val = '' THEN
          SET v_val = SUBSTRING_INDEX(SUBSTRING_INDEX(v_one_field, v_sep, 2), v_sep, -1);
        END IF;
      END IF;
      IF LOCATE('&', v_val) > 0 THEN
        SET v_val = sp_search_xml_text(v_val);
      END IF;
      SET v_val = TRIM(COALESCE(v_val, ''));
      IF v_val NOT IN ('', 'None') THEN
        SET v_high = IF(v_one_field IS NULL, ExtractValue(v_xml, CONCAT(v_p, 'valuehigh')),
                        SUBSTRING_INDEX(SUBSTRING_INDEX(v_one_field, v_sep, 3), v_sep, -1));
        IF LOCATE('&', v_high) > 0 THEN
          SET v_high = sp_search_xml_text(v_high);
        END IF;
        SET v_high = TRIM(COALESCE(v_high, ''));
        IF v_high = 'None' THEN
          SET v_high = '';
        END IF;
        IF v_one_field IS NULL THEN
          SET v_fn = ExtractValue(v_xml, CONCAT(v_p, 'add'));
          SET v_t = ExtractValue(v_xml, CONCAT(v_p, 'negated'));
          SET v_c = ExtractValue(v_xml, CONCAT(v_p, 'or_junction'));
        ELSE
          SET v_fn = SUBSTRING_INDEX(SUBSTRING_INDEX(v_one_field, v_sep, 4), v_sep, -1),
              v_t = SUBSTRING_INDEX(SUBSTRING_INDEX(v_one_field, v_sep, 5), v_sep, -1),
              v_c = SUBSTRING_INDEX(v_one_field, v_sep, -1);
        END IF;
        IF LOCATE('&', v_fn) > 0 THEN
          SET v_fn = sp_search_xml_text(v_fn);
        END IF;
        SET v_fn = LOWER(TRIM(v_fn));
        SET v_neg = LOWER(TRIM(v_t)) IN ('true', '1');
        -- the junction of the first condition joins nothing
        SET v_or = v_acc <> '' AND LOWER(TRIM(v_c)) IN ('true', '1');
        -- the field's definition gives its type and its index table
        -- (a field of one index table, the usual case, is read here as
        -- sp_search_field_table reads it with p_check = 0: a call less)
        SET v_type = NULL;
        IF CAST(v_fn AS BINARY) REGEXP '^add_[0-9]{1,9}\\z' THEN
          IF CAST(v_fn AS BINARY) = CAST(v_prefn AS BINARY) AND v_predef IS NOT NULL THEN
            -- read with the rights above
            SET v_fidx = SUBSTRING_INDEX(v_predef, ',', 1);
            SET v_cnt2 = SUBSTRING_INDEX(SUBSTRING_INDEX(v_predef, ',', 2), ',', -1);
            SET v_type = SUBSTRING_INDEX(v_predef, ',', -1);
          ELSE
            SELECT MIN(af.indextableid), MAX(af.indextableid), MIN(af.`type`) INTO v_fidx, v_cnt2, v_type
              FROM sys_addfields af WHERE af.fieldname = v_fn;
          END IF;
          IF v_fidx IS NULL OR v_fidx <> v_cnt2 THEN
            CALL sp_search_field_table(v_fn, 0, v_fidx, v_type);
          END IF;
        END IF;
        IF v_type IS NULL THEN
          SET v_msg = CONCAT('sp_search: unknown index field: ', LEFT(COALESCE(v_fn, ''), 60));
          SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v_msg;
        END IF;
        IF v_fidx IS NULL THEN
          CALL sp_search_column(v_fn, NULL, v_has_doctxt, v_doccols, v_n, v_frag, v_joinmask, v_idxtabs, v_idxjoins);
        ELSE
          -- the column of the field's table, as sp_search_column gives it
          -- for a table found already (a call costs more than its steps)
          SET v_frag = CONCAT('dx', v_fidx, '.`', v_fn, '`');
          IF LOCATE(CONCAT(',', v_fidx, ','), v_idxtabs) = 0 THEN
            SET v_idxtabs = CONCAT(v_idxtabs, v_fidx, ','),
                v_idxjoins = CONCAT(v_idxjoins, ' LEFT JOIN `sys_docidx_', v_fidx, '` dx', v_fidx,
                                    ' ON dx', v_fidx, '.gdocid = sd.gdocid');
          END IF;
        END IF;
        IF v_type IN (1, 12) THEN
          -- dates by day
          CALL sp_search_bind(v_args, v_nargs, sp_search_day(v_val), 'date', v_a);
          CALL sp_search_bind(v_args, v_nargs, COALESCE(sp_search_day(NULLIF(v_high, '')), sp_search_day(v_val)) + INTERVAL 1
            DAY, 'date', v_b);
          SET v_c = CONCAT(v_frag, ' >= ', v_a, ' AND ', v_frag, ' < ', v_b);
        ELSEIF v_type IN (6, 7, 8) THEN
          IF NOT CAST(v_val AS BINARY) REGEXP '^-?[0-9]{1,30}([.][0-9]{1,30})?\\z'
              OR NOT CAST(v_high AS BINARY) REGEXP '^(-?[0-9]{1,30}([.][0-9]{1,30})?)?\\z' THEN
            SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: invalid number for an index field';
          END IF;
          CALL sp_search_bind(v_args, v_nargs, v_val, 'dec', v_a);
          IF v_high <> '' THEN
            CALL sp_search_bind(v_args, v_nargs, v_high, 'dec', v_b);
            SET v_c = CONCAT(v_frag, ' BETWEEN ', v_a, ' AND ', v_b);
          ELSE
            SET v_c = CONCAT(v_frag, ' = ', v_a);
          END IF;
        ELSEIF v_high <> '' THEN
          CALL sp_search_bind(v_args, v_nargs, v_val, 'text', v_a);
          CALL sp_search_bind(v_args, v_nargs, v_high, 'text', v_b);
          SET v_c = CONCAT(v_frag, ' BETWEEN ', v_a, ' AND ', v_b);
        ELSEIF v_val REGEXP '[*?]' THEN
          CALL sp_search_bind(v_args, v_nargs,
            REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(v_val, '\\', '\\\\'), '%', '\\%'), '_', '\\_'), '*', '%'), '?', '_'),
            'text', v_a);
          SET v_c = CONCAT(v_frag, ' LIKE ', v_a);
        ELSE
          -- sp_search_bind of a 'text' in place
          SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_val);
          SET v_c = CONCAT(v_frag, ' = CONVERT(JSON_VALUE(@sp_search_args, ''$[', v_nargs, ']'') USING utf8mb4) COLLATE utf8mb4_unicode_ci');
          SET v_nargs = v_nargs + 1;
        END IF;
        SET v_c = IF(v_neg, CONCAT('NOT COALESCE((', v_c, '), FALSE)'), CONCAT('(', v_c, ')'));
        SET v_acc = IF(v_acc = '', v_c, CONCAT('(', v_acc, IF(v_or, ' OR ', ' AND '), v_c, ')'));
      END IF;
      SET v_i = v_i + 1;
    END WHILE;
    IF v_acc <> '' THEN
      SET v_f = CONCAT(v_f, ' AND ', v_acc);
    END IF;
  END IF;
END//

-- The full-text condition; of sp_search_general.
CREATE PROCEDURE sp_search_text_condition(
  IN prm_ftx LONGTEXT,
  IN prm_ftx_negated SMALLINT,
  IN prm_matchagainst SMALLINT,
  IN prm_natural_mode SMALLINT,
  IN prm_boolean_mode SMALLINT,
  IN prm_with_query_expansion SMALLINT,
  IN prm_ftx_fields INT,
  INOUT v_c LONGTEXT,
  INOUT v_a TEXT,
  INOUT v_f LONGTEXT,
  INOUT v_joinmask INT,
  INOUT v_has_doctxt INT,
  INOUT v_ftx_inner BOOLEAN,
  INOUT v_t LONGTEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_bits BIGINT UNSIGNED;
  -- full text
  IF TRIM(COALESCE(prm_ftx, '')) <> '' THEN
    IF prm_matchagainst = 1 AND v_has_doctxt > 0 THEN
      CALL sp_search_bind(v_args, v_nargs, prm_ftx, 'text', v_a);
      SET v_c = CONCAT('MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (', v_a,
        CASE WHEN prm_natural_mode = 1 THEN ' IN NATURAL LANGUAGE MODE'
             WHEN prm_boolean_mode = 1 THEN ' IN BOOLEAN MODE'
             WHEN prm_with_query_expansion = 1 THEN ' WITH QUERY EXPANSION'
             ELSE ' IN NATURAL LANGUAGE MODE' END, ')');
    ELSE
      CALL sp_search_bind(v_args, v_nargs, sp_search_contains(prm_ftx), 'text', v_a);
      SET v_bits = IF(COALESCE(prm_ftx_fields, 0) & 15 = 0, 15, prm_ftx_fields & 15);
      SET v_joinmask = v_joinmask | IF(v_bits & 4, 256, 0);
      SET v_t = IF(v_has_doctxt > 0, 'dt.', 'sd.');
      SET v_c = CONCAT_WS(' OR ',
        IF(v_bits & 1, CONCAT(v_t, 'doctxt LIKE ', v_a), NULL),
        IF(v_bits & 2, CONCAT(v_t, 'doctags LIKE ', v_a), NULL),
        IF(v_bits & 4, CONCAT('IF(#partial, NULL, ', v_t, 'fieldtxt) LIKE ', v_a), NULL),
        IF(v_bits & 8, CONCAT(v_t, 'annotxt LIKE ', v_a), NULL));
    END IF;
    IF v_has_doctxt > 0 THEN
      SET v_joinmask = v_joinmask | 1;
      -- A MATCH that must hold can only hold on a text row: joined
      -- inner, the full-text index finds the rows instead of the MATCH
      -- being tried on every document (when it is one of the
      -- conditions that all must hold, decided with the joins).
      SET v_ftx_inner = prm_matchagainst = 1 AND COALESCE(prm_ftx_negated, 0) <> 1;
    END IF;
    SET v_f = CONCAT(v_f, ' AND ', IF(prm_ftx_negated = 1, CONCAT('NOT COALESCE((', v_c, '), FALSE)'), CONCAT('(', v_c, ')')));
  END IF;
END//

-- The conditions on the document itself: name, file type, date ranges
-- (and the resubmissions' dates), check-out, state bits, link name, open
-- resubmission, subscription; of sp_search_general.
CREATE PROCEDURE sp_search_doc_conditions(
  IN prm_searchdate LONGTEXT,
  IN prm_searchdate_high LONGTEXT,
  IN prm_searchdate_negated SMALLINT,
  IN prm_checkout SMALLINT,
  IN prm_state INT,
  IN prm_notstate INT,
  IN prm_refsearch LONGTEXT,
  IN prm_refsearch_negated SMALLINT,
  IN prm_resub SMALLINT,
  IN prm_resubdate LONGTEXT,
  IN prm_resubdate_high LONGTEXT,
  IN prm_resubalarm LONGTEXT,
  IN prm_resubalarm_high LONGTEXT,
  IN prm_resubdate_negated SMALLINT,
  IN prm_resubalarm_negated SMALLINT,
  IN prm_docname LONGTEXT,
  IN prm_docname_negated SMALLINT,
  IN prm_searchdatetype INT,
  IN prm_filetype LONGTEXT,
  IN prm_filetype_negated SMALLINT,
  IN prm_abo_userid INT,
  IN prm_resub_negated SMALLINT,
  INOUT v_pass TINYINT,
  INOUT v_c LONGTEXT,
  INOUT v_a TEXT,
  INOUT v_f LONGTEXT,
  INOUT v_r LONGTEXT,
  INOUT v_t LONGTEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_lo DATE;
  DECLARE v_hi DATE;
  -- document name contains the text
  IF COALESCE(prm_docname, '') <> '' THEN
    CALL sp_search_bind(v_args, v_nargs, sp_search_contains(prm_docname), 'text', v_a);
    SET v_c = CONCAT('sd.docname LIKE ', v_a);
    SET v_f = CONCAT(v_f, ' AND ', IF(prm_docname_negated = 1, CONCAT('NOT COALESCE((', v_c, '), FALSE)'), CONCAT('(', v_c, ')')));
  END IF;
  -- file type: one of a list (separated by commas, semicolons or blanks;
  -- a leading dot and the case do not count; the regular expression is
  -- compiled only for a text: blanks give no list either)
  SET v_t = IF(COALESCE(prm_filetype, '') = '', '', sp_search_filetypes(prm_filetype));
  IF v_t <> '' THEN
    CALL sp_search_bind(v_args, v_nargs, v_t, 'text', v_a);
    SET v_c = CONCAT('FIND_IN_SET(LOWER(TRIM(LEADING ''.'' FROM sd.filetype)), ', v_a, ') > 0');
    SET v_f = CONCAT(v_f, ' AND ', IF(prm_filetype_negated = 1, CONCAT('NOT COALESCE((', v_c, '), FALSE)'), CONCAT('(', v_c, ')')));
  END IF;
  -- date ranges by days, each end optional: 0 docdate (modified for date
  -- type 8), 1 the resubmission's date, 2 its alarm (the day function
  -- only for a text: a call costs more than the test)
  SET v_pass = 0;
  WHILE v_pass <= 2 DO
    SET v_t = ELT(v_pass + 1, prm_searchdate, prm_resubdate, prm_resubalarm);
    SET v_lo = IF(COALESCE(v_t, '') = '', NULL, sp_search_day(v_t));
    SET v_t = ELT(v_pass + 1, prm_searchdate_high, prm_resubdate_high, prm_resubalarm_high);
    SET v_hi = IF(COALESCE(v_t, '') = '', NULL, sp_search_day(v_t));
    IF v_lo IS NOT NULL OR v_hi IS NOT NULL THEN
      SET v_t = ELT(v_pass + 1, IF(prm_searchdatetype = 8, 'sd.modified', 'sd.docdate'), 'tmr.`date`', 'tmr.alarm');
      SET v_c = '';
      IF v_lo IS NOT NULL THEN
        CALL sp_search_bind(v_args, v_nargs, v_lo, 'date', v_a);
        SET v_c = CONCAT(v_t, ' >= ', v_a);
      END IF;
      IF v_hi IS NOT NULL THEN
        CALL sp_search_bind(v_args, v_nargs, v_hi + INTERVAL 1 DAY, 'date', v_a);
        SET v_c = CONCAT(v_c, IF(v_c = '', '', ' AND '), v_t, ' < ', v_a);
      END IF;
      SET v_c = CONCAT(' AND ', IF(ELT(v_pass + 1, prm_searchdate_negated, prm_resubdate_negated,
                                       prm_resubalarm_negated) = 1,
                                   CONCAT('NOT COALESCE((', v_c, '), FALSE)'), CONCAT('(', v_c, ')')));
      IF v_pass = 0 THEN
        SET v_f = CONCAT(v_f, v_c);
      ELSE
        SET v_r = CONCAT(v_r, v_c);
      END IF;
    END IF;
    SET v_pass = v_pass + 1;
  END WHILE;
  -- check-out
  IF prm_checkout = 0 THEN
    SET v_f = CONCAT(v_f, ' AND COALESCE(sd.checkout, 0) = 0');
  ELSEIF prm_checkout > 0 THEN
    SET v_f = CONCAT(v_f, ' AND sd.checkout > 0');
  END IF;
  -- state bits of docstate_0
  IF prm_state > 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_state, 'uint', v_a);
    SET v_f = CONCAT(v_f, ' AND (COALESCE(sd.docstate_0, 0) & ', v_a, ') = ', v_a);
  END IF;
  IF prm_notstate > 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_notstate, 'uint', v_a);
    SET v_f = CONCAT(v_f, ' AND (COALESCE(sd.docstate_0, 0) & ', v_a, ') = 0');
  END IF;
  -- link name
  IF TRIM(COALESCE(prm_refsearch, '')) <> '' THEN
    CALL sp_search_bind(v_args, v_nargs, TRIM(prm_refsearch), 'text', v_a);
    SET v_c = CONCAT('EXISTS (SELECT 1 FROM sys_doclink fl WHERE fl.gdocid = sd.gdocid AND fl.refname = ', v_a, ')');
    SET v_f = CONCAT(v_f, ' AND ', IF(prm_refsearch_negated = 1, CONCAT('NOT ', v_c), v_c));
  END IF;
  -- an open resubmission
  IF prm_resub = 1 THEN
    SET v_c = 'EXISTS (SELECT 1 FROM sys_timer ft WHERE ft.gdocid = sd.gdocid AND ft.`status` & 4 = 0)';
    SET v_f = CONCAT(v_f, ' AND ', IF(prm_resub_negated = 1, CONCAT('NOT ', v_c), v_c));
  END IF;
  -- subscribed by a user
  IF prm_abo_userid >= 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_abo_userid, 'int', v_a);
    SET v_f = CONCAT(v_f, ' AND EXISTS (SELECT 1 FROM sys_abo fa WHERE fa.gdocid = sd.gdocid AND fa.userid = ', v_a, ')');
  END IF;
END//

-- The conditions on the document's creator: by id or login name, by group;
-- of sp_search_general.
CREATE PROCEDURE sp_search_creator_conditions(
  IN prm_searchuserid BIGINT,
  IN prm_searchuser LONGTEXT,
  IN prm_searchuser_negated SMALLINT,
  IN prm_searchgroupid BIGINT,
  IN prm_searchgroup LONGTEXT,
  IN prm_searchgroup_negated SMALLINT,
  INOUT v_c LONGTEXT,
  INOUT v_a TEXT,
  INOUT v_f LONGTEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  -- creator, by id and/or by login name
  SET v_c = '';
  IF prm_searchuserid >= 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_searchuserid, 'int', v_a);
    SET v_c = CONCAT('sd.userid = ', v_a);
  END IF;
  IF TRIM(COALESCE(prm_searchuser, '')) <> '' THEN
    CALL sp_search_bind(v_args, v_nargs, TRIM(prm_searchuser), 'text', v_a);
    SET v_c = CONCAT(v_c, IF(v_c = '', '', ' AND '),
      'sd.userid IN (SELECT fu.userid FROM sys_user fu WHERE fu.username = ', v_a, ')');
  END IF;
  IF v_c <> '' THEN
    SET v_f = CONCAT(v_f, ' AND ', IF(prm_searchuser_negated = 1, CONCAT('NOT COALESCE((', v_c, '), FALSE)'), CONCAT('(', v_c, ')')));
  END IF;
  -- creator's group, by id and/or by name (a creator without groups is in group 0)
  SET v_c = '';
  IF prm_searchgroupid >= 0 THEN
    CALL sp_search_bind(v_args, v_nargs, prm_searchgroupid, 'int', v_a);
    SET v_c = CONCAT('(EXISTS (SELECT 1 FROM sys_groupuser fg WHERE fg.userid = sd.userid AND fg.groupid = ', v_a, ')',
      IF(prm_searchgroupid = 0, ' OR NOT EXISTS (SELECT 1 FROM sys_groupuser fg WHERE fg.userid = sd.userid)', ''), ')');
  END IF;
  IF TRIM(COALESCE(prm_searchgroup, '')) <> '' THEN
    CALL sp_search_bind(v_args, v_nargs, TRIM(prm_searchgroup), 'text', v_a);
    SET v_c = CONCAT(v_c, IF(v_c = '', '', ' AND '),
      'EXISTS (SELECT 1 FROM sys_groupuser fg JOIN sys_group fgn ON fgn.groupid = fg.groupid',
      ' WHERE fg.userid = sd.userid AND fgn.groupname = ', v_a, ')');
  END IF;
  IF v_c <> '' THEN
    SET v_f = CONCAT(v_f, ' AND ', IF(prm_searchgroup_negated = 1, CONCAT('NOT COALESCE((', v_c, '), FALSE)'), CONCAT('(', v_c, ')')));
  END IF;
END//

-- The users and groups of the rights as fragments of the statement:
-- bound values, or tables over session variables when long; of
-- sp_search_general.
CREATE PROCEDURE sp_search_entry_lists(
  IN prm_searchtype INT,
  IN prm_gdocid_with_symlink SMALLINT,
  IN p_notes INT,
  INOUT v_users LONGTEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT,
  INOUT v_ufrag TEXT,
  INOUT v_gfrag TEXT,
  INOUT v_one INT,
  INOUT v_uid BIGINT UNSIGNED,
  INOUT v_ugroups LONGTEXT,
  INOUT v_lists INT,
  INOUT v_docxs INT,
  INOUT v_short INT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  -- Without a document entry for the users or for any group (and without
  -- links to count), a document's rights are its archive's: it is a hit
  -- exactly when its archive grants them all, and the statement reads
  -- neither document entries nor the users and groups as lists (a shorter
  -- statement, which costs less to prepare and to run).
  SET v_short = v_docxs = 0 AND NOT COALESCE(prm_gdocid_with_symlink = 1 AND @sp_search_arcr <> '{}', FALSE);
  -- The users and groups of the rights: up to 100 ids as bound values,
  -- which the optimiser reads by key and which cost less to prepare.
  -- (a resubmission's notes test them as well)
  IF NOT v_short OR prm_searchtype = 4 OR p_notes THEN
  IF v_one AND v_uid > 0 THEN
    -- sp_search_bind in place (the call of a procedure costs more than
    -- its three steps)
    SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_uid);
    SET v_ufrag = CONCAT('(CAST(JSON_VALUE(@sp_search_args, ''$[', v_nargs, ']'') AS SIGNED))');
    SET v_nargs = v_nargs + 1;
  ELSE
    SET v_lists = 1, @sp_search_users = v_users;
    SET v_ufrag = CONCAT('(SELECT uj.id FROM ', 'JSON_TABLE(CONCAT(''['', @sp_search_users, '']''), ''$[*]'' COLUMNS (id BIGINT PATH ''$''))', ' uj WHERE uj.id > 0)');
  END IF;
  SET v_gfrag = NULL;
  IF v_ugroups = '' THEN
    SET v_gfrag = '(NULL)';
  ELSE
    CALL sp_search_bind_list(v_args, v_nargs, v_ugroups, 100, v_gfrag);
  END IF;
  IF v_gfrag IS NULL THEN
    SET v_lists = 1, @sp_search_groups = v_ugroups;
    SET v_gfrag = CONCAT('(SELECT gj.id FROM ', 'JSON_TABLE(CONCAT(''['', @sp_search_groups, '']''), ''$[*]'' COLUMNS (id BIGINT PATH ''$''))', ' gj)');
  END IF;
  END IF;
END//

-- One token of the condition at v_wpos (moved past it): its kind (word num
-- str op ( ) , end), its value and its start; of sp_search_condition.
CREATE PROCEDURE sp_search_token(
  INOUT v_start INT,
  INOUT v_depth INT,
  INOUT v_ch VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_alias VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_w LONGTEXT,
  INOUT v_wlen INT,
  INOUT v_wpos INT,
  INOUT v_kind VARCHAR(4),
  INOUT v_tval LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_msg VARCHAR(128)
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  -- one token
  SET v_tval = NULL;
  IF v_wpos > v_wlen THEN
    SET v_kind = 'end';
  ELSE
    SET v_ch = SUBSTRING(v_w, v_wpos, 1);
    SET v_start = v_wpos;
    IF CAST(v_ch AS BINARY) REGEXP '^[A-Za-z_]\\z' THEN
      WHILE v_wpos <= v_wlen AND CAST(SUBSTRING(v_w, v_wpos, 1) AS BINARY) REGEXP '^[A-Za-z0-9_.]\\z' DO
        SET v_wpos = v_wpos + 1;
      END WHILE;
      SET v_kind = 'word';
      SET v_tval = LOWER(SUBSTRING(v_w, v_start, v_wpos - v_start));
    ELSEIF CAST(v_ch AS BINARY) REGEXP '^[0-9-]\\z' THEN
      IF v_ch = '-' THEN
        SET v_wpos = v_wpos + 1;
      END IF;
      SET v_tval = REGEXP_SUBSTR(SUBSTRING(v_w, v_wpos, 64), '^[0-9]+([.][0-9]+)?');
      IF COALESCE(v_tval, '') = '' OR CHAR_LENGTH(v_tval) > 30 THEN
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: malformed number in condition';
      END IF;
      SET v_wpos = v_wpos + CHAR_LENGTH(v_tval);
      IF v_wpos <= v_wlen AND CAST(SUBSTRING(v_w, v_wpos, 1) AS BINARY) REGEXP '^[A-Za-z0-9_.]\\z' THEN
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: malformed number in condition';
      END IF;
      SET v_kind = 'num';
      SET v_tval = CONCAT(IF(v_ch = '-', '-', ''), v_tval);
    ELSEIF v_ch IN ('''', '"') THEN
      -- a quoted text; the quote doubled or a backslash escape the next
      -- character
      SET v_kind = 'str';
      SET v_tval = '';
      SET v_wpos = v_wpos + 1;
      SET v_depth = 0;   -- 1 once the closing quote is read
      WHILE v_depth = 0 DO
        IF v_wpos > v_wlen THEN
          SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: unterminated text in condition';
        END IF;
        SET v_alias = SUBSTRING(v_w, v_wpos, 1);
        IF v_alias = v_ch THEN
          IF CAST(SUBSTRING(v_w, v_wpos + 1, 1) AS BINARY) = CAST(v_ch AS BINARY) THEN
            SET v_tval = CONCAT(v_tval, v_ch);
            SET v_wpos = v_wpos + 2;
          ELSE
            SET v_wpos = v_wpos + 1;
            SET v_depth = 1;
          END IF;
        ELSEIF v_alias = '\\' THEN
          IF v_wpos + 1 > v_wlen THEN
            SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: unterminated text in condition';
          END IF;
          SET v_alias = SUBSTRING(v_w, v_wpos + 1, 1);
          SET v_tval = CONCAT(v_tval, CASE CAST(v_alias AS BINARY)
            WHEN 'n' THEN '\n' WHEN 't' THEN '\t' WHEN 'r' THEN '\r' WHEN '0' THEN '\0'
            WHEN 'b' THEN '\b' WHEN 'Z' THEN '\Z' WHEN '%' THEN '\\%' WHEN '_' THEN '\\_'
            ELSE v_alias END);
          SET v_wpos = v_wpos + 2;
        ELSE
          SET v_tval = CONCAT(v_tval, v_alias);
          SET v_wpos = v_wpos + 1;
        END IF;
      END WHILE;
    ELSEIF v_ch IN ('(', ')', ',') THEN
      SET v_kind = v_ch;
      SET v_wpos = v_wpos + 1;
    ELSEIF v_ch IN ('=', '<', '>', '!') THEN
      SET v_kind = 'op';
      SET v_tval = SUBSTRING(v_w, v_wpos, 2);
      IF v_tval IN ('<>', '!=', '<=', '>=') THEN
        SET v_wpos = v_wpos + 2;
      ELSEIF v_ch <> '!' THEN
        SET v_tval = v_ch;
        SET v_wpos = v_wpos + 1;
      ELSE
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: operator not allowed in condition';
      END IF;
    ELSE
      SET v_msg = CONCAT('sp_search: character not allowed in condition at position ', v_wpos);
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v_msg;
    END IF;
  END IF;
END//

-- The client's condition prm_sqlwhere read against the grammar of the
-- header, its literals bound; of sp_search_general.
CREATE PROCEDURE sp_search_condition(
  IN prm_sqlwhere LONGTEXT,
  INOUT v_start INT,
  INOUT v_depth INT,
  INOUT v_ch VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_n VARCHAR(64),
  INOUT v_alias VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_frag TEXT,
  INOUT v_idxtabs LONGTEXT,
  INOUT v_idxjoins LONGTEXT,
  INOUT v_joinmask INT,
  INOUT v_has_doctxt INT,
  INOUT v_doccols TEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT,
  INOUT v_cond LONGTEXT,
  INOUT v_msg VARCHAR(128)
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_frag0 TEXT;       -- the same with sg.groupid as NULL
  DECLARE v_w LONGTEXT;
  DECLARE v_wlen INT;
  DECLARE v_wpos INT;
  DECLARE v_kind VARCHAR(4);  -- word num str op ( ) , end
  DECLARE v_tval LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
  DECLARE v_state INT DEFAULT 0;
  DECLARE v_wdepth INT DEFAULT 0;
  DECLARE v_cond0 LONGTEXT DEFAULT '';
  DECLARE v_uses_sg INT DEFAULT 0;
  DECLARE v_opnd INT;
  DECLARE v_emit LONGTEXT;
  DECLARE v_emit0 LONGTEXT;
  DECLARE v_done INT;
  -- ---------------------------------------------------------------- the condition
  -- Read token by token; v_state is the grammar's position (see the
  -- header): 0 factor, 1 after the first operand, 2 second operand, 3 after
  -- NOT inside a predicate, 4 before the IN list, 5 IN item, 10 after an IN
  -- item, 6 after IS, 7 after IS NOT, 8 first BETWEEN bound, 9 before its
  -- AND, 12 second bound, 11 after a predicate.
  SET v_w = COALESCE(prm_sqlwhere, '');
  IF CHAR_LENGTH(v_w) > 8192 THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: condition longer than 8192 characters';
  END IF;
  SET v_wlen = CHAR_LENGTH(v_w);
  SET v_wpos = 1;
  IF NOT v_w REGEXP '^[[:space:]]*$' THEN
    SET v_done = 0;
    WHILE v_done = 0 DO
      WHILE v_wpos <= v_wlen AND CAST(SUBSTRING(v_w, v_wpos, 1) AS BINARY) IN (' ', '\t', '\n', '\r') DO
        SET v_wpos = v_wpos + 1;
      END WHILE;
      CALL sp_search_token(v_start, v_depth, v_ch, v_alias, v_w, v_wlen, v_wpos, v_kind, v_tval, v_msg);
      -- operands: a column, a number or a text
      SET v_opnd = 0;
      IF v_kind = 'word' AND v_tval NOT IN ('and', 'or', 'not', 'like', 'in', 'is', 'null', 'between') THEN
        SET v_frag = NULL;
        SET v_frag0 = NULL;
        IF v_tval = 'sg.groupid' THEN
          SET v_frag = 'sg.`groupid`';
          SET v_frag0 = 'NULL';
          SET v_uses_sg = 1;
        ELSE
          CALL sp_search_column(v_tval, NULL, v_has_doctxt, v_doccols, v_n, v_frag, v_joinmask, v_idxtabs, v_idxjoins);
          SET v_frag0 = v_frag;
        END IF;
        IF v_frag IS NULL THEN
          SET v_msg = CONCAT('sp_search: unknown name in condition: ', LEFT(v_tval, 60));
          SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v_msg;
        END IF;
        SET v_opnd = 1;
      ELSEIF v_kind IN ('num', 'str') THEN
        IF v_nargs >= 1000 THEN
          SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: too many values in condition';
        END IF;
        SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_tval);
        SET v_frag = IF(v_kind = 'num',
          CONCAT('CAST(JSON_VALUE(@sp_search_args, ''$[', v_nargs, ']'') AS DECIMAL(65,30))'),
          CONCAT('CONVERT(JSON_VALUE(@sp_search_args, ''$[', v_nargs, ']'') USING utf8mb4)',
                 ' COLLATE utf8mb4_unicode_ci'));
        SET v_frag0 = v_frag;
        SET v_nargs = v_nargs + 1;
        SET v_opnd = 1;
      END IF;

      -- the grammar
      SET v_emit = NULL;
      IF v_state IN (0, 2, 5, 8, 12) AND v_opnd = 1 THEN
        SET v_emit = v_frag;
        SET v_emit0 = v_frag0;
        SET v_state = CASE v_state WHEN 0 THEN 1 WHEN 2 THEN 11 WHEN 5 THEN 10 WHEN 8 THEN 9 ELSE 11 END;
      ELSEIF v_opnd = 1 THEN
        SET v_emit = NULL;
      ELSEIF v_state = 0 AND v_kind = 'word' AND v_tval = 'not' THEN
        SET v_emit = 'NOT';
      ELSEIF v_state = 0 AND v_kind = '(' THEN
        SET v_wdepth = v_wdepth + 1;
        IF v_wdepth > 32 THEN
          SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: condition nested too deeply';
        END IF;
        SET v_emit = '(';
      ELSEIF v_state = 1 AND v_kind = 'op' THEN
        SET v_emit = v_tval;
        SET v_state = 2;
      ELSEIF v_state IN (1, 3) AND v_kind = 'word' AND v_tval IN ('like', 'in', 'between') THEN
        SET v_emit = UPPER(v_tval);
        SET v_state = CASE v_tval WHEN 'like' THEN 2 WHEN 'in' THEN 4 ELSE 8 END;
      ELSEIF v_state = 1 AND v_kind = 'word' AND v_tval = 'not' THEN
        SET v_emit = 'NOT';
        SET v_state = 3;
      ELSEIF v_state = 1 AND v_kind = 'word' AND v_tval = 'is' THEN
        SET v_emit = 'IS';
        SET v_state = 6;
      ELSEIF v_state = 4 AND v_kind = '(' THEN
        SET v_emit = '(';
        SET v_state = 5;
      ELSEIF v_state = 10 AND v_kind = ',' THEN
        SET v_emit = ',';
        SET v_state = 5;
      ELSEIF v_state = 10 AND v_kind = ')' THEN
        SET v_emit = ')';
        SET v_state = 11;
      ELSEIF v_state = 6 AND v_kind = 'word' AND v_tval = 'not' THEN
        SET v_emit = 'NOT';
        SET v_state = 7;
      ELSEIF v_state IN (6, 7) AND v_kind = 'word' AND v_tval = 'null' THEN
        SET v_emit = 'NULL';
        SET v_state = 11;
      ELSEIF v_state = 9 AND v_kind = 'word' AND v_tval = 'and' THEN
        SET v_emit = 'AND';
        SET v_state = 12;
      ELSEIF v_state = 11 AND v_kind = 'word' AND v_tval IN ('and', 'or') THEN
        SET v_emit = UPPER(v_tval);
        SET v_state = 0;
      ELSEIF v_state = 11 AND v_kind = ')' AND v_wdepth > 0 THEN
        SET v_wdepth = v_wdepth - 1;
        SET v_emit = ')';
      ELSEIF v_state = 11 AND v_kind = 'end' AND v_wdepth = 0 THEN
        SET v_done = 1;
        SET v_emit = '';
      END IF;
      IF v_emit IS NULL THEN
        SET v_msg = CONCAT('sp_search: condition not allowed at position ', v_start);
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v_msg;
      END IF;
      IF v_opnd = 0 THEN
        SET v_emit0 = v_emit;
      END IF;
      SET v_cond = CONCAT(v_cond, ' ', v_emit);
      SET v_cond0 = CONCAT(v_cond0, ' ', v_emit0);
    END WHILE;
    IF v_uses_sg = 1 THEN
      -- the condition holds for one of the creator's groups, or for NULL
      -- when the creator belongs to none
      SET v_cond = CONCAT('(EXISTS (SELECT 1 FROM sys_groupuser sg WHERE sg.userid = sd.userid AND (', v_cond,
        ')) OR (NOT EXISTS (SELECT 1 FROM sys_groupuser sg WHERE sg.userid = sd.userid) AND (', v_cond0, ')))');
    ELSE
      SET v_cond = CONCAT('(', v_cond, ')');
    END IF;
  END IF;
END//

-- The selected columns (pass 1) and the order items (pass 2) read against
-- the whitelist; of sp_search_general.
CREATE PROCEDURE sp_search_columns(
  IN prm_order LONGTEXT,
  IN prm_selected_cols LONGTEXT,
  INOUT v_pass TINYINT,
  INOUT v_src LONGTEXT,
  INOUT v_start INT,
  INOUT v_depth INT,
  INOUT v_ch VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_n VARCHAR(64),
  INOUT v_alias VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_frag TEXT,
  INOUT v_select LONGTEXT,
  INOUT v_orderby LONGTEXT,
  INOUT v_idxtabs LONGTEXT,
  INOUT v_idxjoins LONGTEXT,
  INOUT v_joinmask INT,
  INOUT v_has_doctxt INT,
  INOUT v_doccols TEXT,
  INOUT v_defdir VARCHAR(4),
  INOUT v_rest LONGTEXT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_len INT;
  DECLARE v_pos INT;
  DECLARE v_item LONGTEXT;    -- one item, blanks normalised
  DECLARE v_norm LONGTEXT;    -- the same in lower case
  DECLARE v_expr LONGTEXT;    -- the item without alias or direction
  DECLARE v_dir VARCHAR(4);
  DECLARE v_labels LONGTEXT DEFAULT ',';
  DECLARE v_plain INT;
  -- ---------------------------------------------------------------- columns and order
  -- Pass 1 reads the selected columns, pass 2 the order items. Only the
  -- whole items within the first 8192 characters of each list are read:
  -- the scan below walks the text character by character, and a longer
  -- list would tie up the connection for seconds without naming anything
  -- a search can use. An item cut at that limit is left out.
  passes: WHILE v_pass <= 2 DO
    SET v_src = COALESCE(IF(v_pass = 1, prm_selected_cols, prm_order), '');
    IF CHAR_LENGTH(v_src) = 0 THEN
      -- no list (no order, the usual search) names nothing
      SET v_pass = v_pass + 1;
      ITERATE passes;
    END IF;
    IF CHAR_LENGTH(v_src) > 8192 THEN
      SET v_src = LEFT(v_src, 8193);
      SET v_src = IF(LOCATE(',', v_src) = 0, '',
                     LEFT(v_src, CHAR_LENGTH(v_src) - LOCATE(',', REVERSE(v_src))));
    END IF;
    SET v_src = CONCAT(v_src, ',');
    -- an empty list (no order, the usual search) names nothing
    SET v_len = IF(v_src = ',', 0, CHAR_LENGTH(v_src));
    -- A list of plain column names of sys_doc (in pass 2 each optionally
    -- followed by one blank and asc or desc), the usual list, is read name
    -- by name in a few steps; the general reading below costs some thirty
    -- an item. The fragments are the same. At the first item that is
    -- anything else the list is read the general way from its start.
    SET v_rest = LOWER(v_src);
    SET v_plain = v_len > 0 AND IF(v_pass = 1, CAST(v_rest AS BINARY) REGEXP '^([a-z][a-z0-9_]{0,63},)+\\z',
                                   CAST(v_rest AS BINARY) REGEXP '^([a-z][a-z0-9_]{0,63}( (asc|desc))?,)+\\z');
    WHILE v_plain AND v_rest <> '' DO
      SET v_item = SUBSTRING_INDEX(v_rest, ',', 1);
      SET v_rest = SUBSTRING(v_rest, CHAR_LENGTH(v_item) + 2);
      SET v_n = SUBSTRING_INDEX(v_item, ' ', 1);
      IF v_pass = 1 AND FIND_IN_SET(v_n, v_doccols) > 0 THEN
        SET v_select = CONCAT(v_select, IF(v_select = '', '', ', '), 'sd.`', v_n, '` AS `', v_n, '`');
        SET v_labels = CONCAT(v_labels, v_n, ',');
      ELSEIF v_pass = 2 AND LOCATE(CONCAT(',', v_n, ','), v_labels) > 0 THEN
        -- a result column of pass 1
        SET v_orderby = CONCAT(v_orderby, IF(v_orderby = '', '', ', '), '`', v_n, '` ',
          CASE WHEN v_item LIKE '% desc' THEN 'DESC' WHEN v_item LIKE '% asc' THEN 'ASC' ELSE v_defdir END);
      ELSEIF v_pass = 2 AND FIND_IN_SET(v_n, v_doccols) > 0 THEN
        SET v_orderby = CONCAT(v_orderby, IF(v_orderby = '', '', ', '), 'sd.`', v_n, '` ',
          CASE WHEN v_item LIKE '% desc' THEN 'DESC' WHEN v_item LIKE '% asc' THEN 'ASC' ELSE v_defdir END);
      ELSE
        SET v_plain = 0;
        IF v_pass = 1 THEN
          SET v_select = '', v_labels = ',';
        ELSE
          SET v_orderby = '';
        END IF;
      END IF;
    END WHILE;
    IF v_plain THEN
      SET v_len = 0;
    END IF;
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
        SET v_item = SUBSTRING(v_src, v_start, v_pos - v_start);
        SET v_start = v_pos + 1;
        -- a plain name needs none of the normalising below (which costs more
        -- than the rest of an item)
        SET v_plain = CAST(v_item AS BINARY) REGEXP '^ ?[A-Za-z0-9_.]+ ?\\z';
        IF v_plain THEN
          SET v_item = TRIM(v_item);
        ELSE
          SET v_item = TRIM(REGEXP_REPLACE(v_item, '[[:space:]]+', ' '));
          -- no blanks next to brackets, commas, dots and comparison signs
          SET v_item = REGEXP_REPLACE(v_item, ' ?([(,.=]|<>) ?', '\\1');
          SET v_item = REGEXP_REPLACE(v_item, ' [)]', ')');
        END IF;
        SET v_norm = LOWER(v_item);
        SET v_alias = NULL;
        SET v_dir = v_defdir;
        SET v_expr = v_norm;
        IF v_plain THEN
          SET v_plain = 1;   -- neither an alias nor a direction
        ELSEIF v_pass = 1 AND CAST(v_norm AS BINARY) REGEXP '^.+ as [a-z_][a-z0-9_]{0,63}\\z' THEN
          SET v_alias = REGEXP_SUBSTR(v_item, '[A-Za-z_][A-Za-z0-9_]*$');
          SET v_expr = REGEXP_REPLACE(v_norm, ' as [a-z_][a-z0-9_]*$', '');
        ELSEIF v_pass = 2 AND CAST(v_norm AS BINARY) REGEXP '^.+ (asc|desc)\\z' THEN
          SET v_dir = IF(v_norm LIKE '% desc', 'DESC', 'ASC');
          SET v_expr = REGEXP_REPLACE(v_norm, ' (asc|desc)$', '');
        END IF;

        -- "alias.column", "column", "add_<n>:<k>" or the one expression
        SET v_frag = NULL;
        SET v_n = NULL;
        IF v_pass = 2 AND CAST(v_expr AS BINARY) REGEXP '^[a-z][a-z0-9_]{0,63}\\z'
            AND LOCATE(CONCAT(',', v_expr, ','), v_labels) > 0 THEN
          -- a result column of pass 1
          SET v_frag = CONCAT('`', v_expr, '`');
        ELSEIF CAST(v_expr AS BINARY) = 'if(tmr.groupid<>0,grwork.groupname,suwork.username)' THEN
          SET v_frag = 'IF(tmr.groupid <> 0, grwork.groupname, suwork.username)';
          SET v_n = 'user_work';
          SET v_joinmask = v_joinmask | 8 | 16 | 32;
        ELSEIF v_pass = 1 AND CAST(v_expr AS BINARY) REGEXP '^add_[0-9]{1,9}:[0-9]{1,4}\\z' THEN
          CALL sp_search_column(SUBSTRING_INDEX(v_expr, ':', 1), CAST(SUBSTRING_INDEX(v_expr, ':', -1) AS UNSIGNED),
                                v_has_doctxt, v_doccols, v_n, v_frag, v_joinmask, v_idxtabs, v_idxjoins);
        ELSE
          CALL sp_search_column(v_expr, NULL, v_has_doctxt, v_doccols, v_n, v_frag, v_joinmask, v_idxtabs, v_idxjoins);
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
      -- on to the next bracket or comma (every other character is skipped)
      SET v_pos = LEAST(COALESCE(NULLIF(LOCATE(',', v_src, v_pos + 1), 0), v_len + 1),
                        COALESCE(NULLIF(LOCATE('(', v_src, v_pos + 1), 0), v_len + 1),
                        COALESCE(NULLIF(LOCATE(')', v_src, v_pos + 1), 0), v_len + 1));
    END WHILE;
    SET v_pass = v_pass + 1;
  END WHILE;

  IF v_select = '' THEN
    SET v_select = 'sd.`gdocid` AS `gdocid`, sd.`arcid` AS `arcid`, sd.`docname` AS `docname`, sd.`docdate` AS `docdate`';
  END IF;
  IF v_orderby = '' THEN
    SET v_orderby = CONCAT('sd.`gdocid` ', v_defdir);
  END IF;
END//

-- The searching users, their groups and the rights of the archive entries,
-- once per call (and, for one user, the first index field's definition in
-- the same statement); of sp_search_general.
CREATE PROCEDURE sp_search_rights(
  IN prm_userid BIGINT,
  IN prm_addfield_xml LONGTEXT,
  IN prm_grouplist LONGTEXT,
  IN prm_userlist LONGTEXT,
  IN prm_rightsmask BIGINT,
  INOUT v_users LONGTEXT,
  INOUT v_need BIGINT UNSIGNED,
  INOUT v_t LONGTEXT,
  INOUT v_xml LONGTEXT,
  INOUT v_prefn LONGTEXT,
  INOUT v_predef TEXT,
  INOUT v_full LONGTEXT,
  INOUT v_one INT,
  INOUT v_uid BIGINT UNSIGNED,
  INOUT v_ugroups LONGTEXT,
  INOUT v_docxs INT,
  INOUT v_sep VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin,
  INOUT v_members TEXT,
  INOUT v_first LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_groups LONGTEXT;
  DECLARE v_arcr LONGTEXT;    -- the archive entries' rights (JSON)
  -- ---------------------------------------------------------------- rights
  SET v_users = REGEXP_REPLACE(COALESCE(prm_userlist, ''), '[[:space:]]+', '');
  -- A lone negative id is an unset user (the client programs pass their
  -- unset user id, -1, when their user list is empty).
  IF CAST(v_users AS BINARY) REGEXP '^-[0-9]{1,10}\\z' THEN
    SET v_users = '';
  END IF;
  IF v_users = '' THEN
    SET v_users = COALESCE(CAST(prm_userid AS CHAR), '');
  END IF;
  IF v_users <> '' AND NOT CAST(v_users AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10})*\\z' THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: invalid user list';
  END IF;
  SET v_groups = REGEXP_REPLACE(COALESCE(prm_grouplist, ''), '[[:space:]]+', '');
  IF v_groups <> '' AND NOT CAST(v_groups AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10})*\\z' THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: invalid group list';
  END IF;

  -- The users (0 is nobody) and their groups are checked comma lists; the
  -- statement gets them as bound values or, when long, as tables over
  -- session variables (JSON_TABLE): no temporary table, whose creation
  -- costs more than most searches.
  SET v_one = CAST(v_users AS BINARY) REGEXP '^[0-9]{1,10}\\z';
  -- The rights of the archive entries, per archive, once per call: the
  -- archives whose entries alone grant "list" and every bit of the mask,
  -- as a list (bound into the statement when it is built), and all of them
  -- as a JSON object (archive id -> rights) for the documents whose own
  -- or linked entries add the missing bits.
  SET v_need = 1 | IF(prm_rightsmask IS NOT NULL AND prm_rightsmask >= 0, prm_rightsmask, 0);
  -- The index-field list: its count in the server's form and the members
  -- of its first field in one reading (each reading parses the whole XML
  -- again and costs more than the rest of a field's steps). v_first is
  -- "count|value|value|valuehigh|add|negated|or_junction" with v_sep
  -- between, NULL when the list is no list of the server's form or when a
  -- member's text holds v_sep itself (the loop below then reads the members
  -- one by one).
  SET v_xml = COALESCE(prm_addfield_xml, '');
  IF TRIM(v_xml) NOT IN ('', 'None') THEN
    SET v_first = ExtractValue(v_xml, CONCAT('concat(count(/objlist/item), concat("', v_sep, '", ',
                                             REPLACE(v_members, '#', '/objlist/item[1]/'), '))'));
    IF NOT (SUBSTRING_INDEX(v_first, v_sep, 1) > 0
            AND CHAR_LENGTH(v_first) - CHAR_LENGTH(REPLACE(v_first, v_sep, '')) = 6) THEN
      SET v_first = NULL;
    END IF;
  END IF;
  IF v_one THEN
    -- one user, the usual search: his groups, a look-up by key (a user
    -- without any membership is in group 0), and the rights of the archive
    -- entries in one statement (each statement costs more than the rest of
    -- a simple search's steps); the groups' subquery is the same twice and
    -- runs once
    SET v_uid = CAST(v_users AS UNSIGNED);
    -- and the definition of the first index field of a list in the
    -- server's form (the usual search by one index value): table numbers
    -- and type as the field loop below reads them
    IF v_first IS NOT NULL THEN
      SET v_prefn = LOWER(TRIM(SUBSTRING_INDEX(SUBSTRING_INDEX(v_first, v_sep, 5), v_sep, -1)));
    END IF;
    SELECT (SELECT CONCAT(MIN(af.indextableid), ',', MAX(af.indextableid), ',', MIN(af.`type`))
              FROM sys_addfields af WHERE af.fieldname = v_prefn),
           (SELECT IF(COUNT(*) = 0, IF(v_uid > 0 AND (v_groups = '' OR FIND_IN_SET('0', v_groups) > 0), '0', NULL),
                      GROUP_CONCAT(DISTINCT IF(v_groups = '' OR FIND_IN_SET(gu.groupid, v_groups) > 0, gu.groupid, NULL)))
              FROM sys_groupuser gu WHERE gu.userid = v_uid AND v_uid > 0),
           GROUP_CONCAT(IF((a.r & v_need) = v_need, a.arcid, NULL)), JSON_OBJECTAGG(a.arcid, a.r),
           -- whether any document entry could be his or a group's (a look-up
           -- by key): without one the statement needs no reading of them
           EXISTS (SELECT 1 FROM sys_docxs dx WHERE dx.userid IN (0, v_uid))
      INTO v_predef, v_t, v_full, v_arcr, v_docxs
      FROM (SELECT xs.arcid, BIT_OR(COALESCE(xs.rights + 0, 0)) AS r FROM sys_arcxs xs
             WHERE (xs.userid = v_uid AND v_uid > 0)
                OR (xs.userid = 0 AND FIND_IN_SET(xs.groupid, COALESCE((
                      SELECT IF(COUNT(*) = 0, IF(v_uid > 0 AND (v_groups = '' OR FIND_IN_SET('0', v_groups) > 0), '0', NULL),
                                GROUP_CONCAT(DISTINCT IF(v_groups = '' OR FIND_IN_SET(gu.groupid, v_groups) > 0, gu.groupid, NULL)))
                        FROM sys_groupuser gu WHERE gu.userid = v_uid AND v_uid > 0), '')) > 0)
             GROUP BY xs.arcid) a;
  ELSE
    SELECT GROUP_CONCAT(DISTINCT g.id) INTO v_t FROM (
        SELECT gu.groupid AS id FROM sys_groupuser gu
         WHERE gu.userid IN (SELECT uj.id FROM JSON_TABLE(CONCAT('[', v_users, ']'), '$[*]'
                                                          COLUMNS (id BIGINT PATH '$')) uj WHERE uj.id > 0)
        UNION
        SELECT 0 FROM JSON_TABLE(CONCAT('[', v_users, ']'), '$[*]' COLUMNS (id BIGINT PATH '$')) uj
         WHERE uj.id > 0 AND NOT EXISTS (SELECT 1 FROM sys_groupuser gu WHERE gu.userid = uj.id)) g
     WHERE v_groups = '' OR FIND_IN_SET(g.id, v_groups) > 0;
  END IF;
  IF CHAR_LENGTH(v_t) >= @@SESSION.group_concat_max_len THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: too many groups';
  END IF;
  SET v_ugroups = COALESCE(v_t, '');
  IF NOT v_one THEN
    SELECT GROUP_CONCAT(IF((a.r & v_need) = v_need, a.arcid, NULL)), JSON_OBJECTAGG(a.arcid, a.r)
      INTO v_full, v_arcr
      FROM (SELECT xs.arcid, BIT_OR(COALESCE(xs.rights + 0, 0)) AS r FROM sys_arcxs xs
             WHERE xs.userid IN (SELECT uj.id FROM JSON_TABLE(CONCAT('[', v_users, ']'), '$[*]'
                                                              COLUMNS (id BIGINT PATH '$')) uj WHERE uj.id > 0)
                OR (xs.userid = 0 AND FIND_IN_SET(xs.groupid, v_ugroups) > 0)
             GROUP BY xs.arcid) a;
  END IF;
  IF CHAR_LENGTH(v_arcr) >= @@SESSION.group_concat_max_len THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: too many archive entries';
  END IF;
  SET v_full = COALESCE(v_full, '');
  SET @sp_search_arcr = COALESCE(v_arcr, '{}');
END//

-- The statement of the parts (the condition's operator, the document ids,
-- the joins, the archives, the rights), prepared and run, and the session
-- variables reset; of sp_search_general.
CREATE PROCEDURE sp_search_statement(
  IN prm_searchtype INT,
  IN prm_arcid LONGTEXT,
  IN prm_limit INT,
  IN prm_sqlwhere_only SMALLINT,
  IN prm_sqlwhere_operator LONGTEXT,
  IN prm_count SMALLINT,
  IN prm_gdocid LONGTEXT,
  IN prm_gdocid_with_symlink SMALLINT,
  IN prm_groupby SMALLINT,
  INOUT v_src LONGTEXT,
  INOUT v_f LONGTEXT,
  INOUT v_select LONGTEXT,
  INOUT v_orderby LONGTEXT,
  INOUT v_idxjoins LONGTEXT,
  INOUT v_joinmask INT,
  INOUT v_ftx_inner BOOLEAN,
  INOUT v_need BIGINT UNSIGNED,
  INOUT v_rest LONGTEXT,
  INOUT v_nargs INT,
  INOUT v_args LONGTEXT,
  INOUT v_cond LONGTEXT,
  INOUT v_b TEXT,
  INOUT v_t LONGTEXT,
  INOUT v_ufrag TEXT,
  INOUT v_gfrag TEXT,
  INOUT v_c2 LONGTEXT,
  INOUT v_full LONGTEXT,
  INOUT v_rights_tmr LONGTEXT,
  INOUT v_lists INT,
  INOUT v_short INT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_joins LONGTEXT DEFAULT '';
  DECLARE v_limit BIGINT UNSIGNED;
  DECLARE v_rights LONGTEXT;
  DECLARE v_filters LONGTEXT;
  DECLARE v_op VARCHAR(3);
  DECLARE v_arcfilter TEXT;
  DECLARE v_links BOOLEAN;
  DECLARE v_from LONGTEXT DEFAULT '';
  DECLARE v_gdocids LONGTEXT;
  DECLARE v_sql LONGTEXT;
  SET v_src = TRIM(COALESCE(prm_sqlwhere_operator, ''));
  SET v_op = IF(CHAR_LENGTH(v_src) > 3, '?', UPPER(v_src));
  IF v_op = '' THEN
    SET v_op = 'AND';
  ELSEIF v_op NOT IN ('AND', 'OR') THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: condition operator must be AND or OR';
  END IF;

  -- a resubmission's notes (info, comment) only in the rows addressed to
  -- one of the searching users, to a user away today whom one of them
  -- stands in for, or to one of their groups: in the columns, the order
  -- and the condition alike
  IF v_joinmask & 128 THEN
    SET v_t = CONCAT('(tmr.userid_work IN ', v_ufrag,
      ' OR tmr.userid_work IN (SELECT nj.id FROM ', 'JSON_TABLE(CONCAT(''['', @sp_search_absent, '']''), ''$[*]'' COLUMNS (id BIGINT PATH ''$''))', ' nj)',
      ' OR (tmr.groupid <> 0 AND tmr.groupid IN ', v_gfrag, '))');
    SET v_select = REPLACE(v_select, '#notes', v_t), v_orderby = REPLACE(v_orderby, '#notes', v_t),
        v_cond = REPLACE(v_cond, '#notes', v_t);
  END IF;
  -- the field text only of documents in archives where the searching
  -- users read every field (every field with an entry there has one of
  -- theirs that grants read), in the columns, the order, the condition
  -- and the full-text search alike
  IF v_joinmask & 256 THEN
    SET v_t = CONCAT('EXISTS (SELECT 1 FROM sys_addfieldxs fx WHERE fx.arcid = sd.arcid GROUP BY fx.fieldid',
      ' HAVING MAX(COALESCE((fx.userid IN ', v_ufrag, ' OR (fx.userid = 0 AND fx.groupid IN ', v_gfrag, '))',
      ' AND (fx.rights + 0) & 1 = 1, FALSE)) = 0)');
    SET v_select = REPLACE(v_select, '#partial', v_t), v_orderby = REPLACE(v_orderby, '#partial', v_t),
        v_cond = REPLACE(v_cond, '#partial', v_t), v_f = REPLACE(v_f, '#partial', v_t);
  END IF;
  SET v_gdocids = REPLACE(COALESCE(prm_gdocid, ''), ' ', '');
  SET v_filters = CONCAT('(', CASE
    WHEN v_gdocids = '' THEN 'TRUE'
    WHEN CAST(v_gdocids AS BINARY) REGEXP '^[0-9]{1,19}(,[0-9]{1,19})*\\z'
      THEN CONCAT('sd.gdocid IN (SELECT dj.id FROM ', 'JSON_TABLE(CONCAT(''['', @sp_search_gdocids, '']''), ''$[*]'' COLUMNS (id BIGINT PATH ''$''))', ' dj)')
    ELSE 'FIND_IN_SET(sd.gdocid, @sp_search_gdocids) > 0' END, v_f, ')');
  IF v_cond = '' THEN
    SET v_rest = IF(prm_sqlwhere_only = 1, 'TRUE', v_filters);
  ELSEIF prm_sqlwhere_only = 1 THEN
    SET v_rest = v_cond;
  ELSE
    SET v_rest = CONCAT('(', v_filters, ' ', v_op, ' ', v_cond, ')');
  END IF;

  -- the joins, in one step
  SET v_joins = CONCAT(
    IF(v_joinmask & 1, CONCAT(IF(v_ftx_inner AND (v_cond = '' OR v_op = 'AND') AND COALESCE(prm_sqlwhere_only, 0) <> 1,
                                 ' JOIN', ' LEFT JOIN'), ' sys_doctxt dt ON dt.gdocid = sd.gdocid'), ''),
    IF(v_joinmask & 2, ' LEFT JOIN sys_user su ON su.userid = sd.userid', ''),
    IF(v_joinmask & 4, ' LEFT JOIN sys_arc sa ON sa.arcid = sd.arcid', ''),
    IF(v_joinmask & 8, CONCAT(IF(prm_searchtype = 4, ' JOIN', ' LEFT JOIN'), ' sys_timer tmr ON tmr.gdocid = sd.gdocid'), ''),
    IF(v_joinmask & 16, ' LEFT JOIN sys_group grwork ON grwork.groupid = tmr.groupid', ''),
    IF(v_joinmask & 32, ' LEFT JOIN sys_user suwork ON suwork.userid = tmr.userid_work', ''),
    IF(v_joinmask & 64, ' LEFT JOIN sys_user sushed ON sushed.userid = tmr.userid_shed', ''));

  SET v_limit = IF(prm_limit IS NULL OR prm_limit <= 0, 18446744073709551615, prm_limit);
  SET v_t = REPLACE(COALESCE(prm_arcid, ''), ' ', '');
  -- A list of archive ids becomes bound values (or, when long, a table
  -- function), so that the documents are read by archive; any other text
  -- keeps its meaning (items that are no id match nothing).
  IF v_t = '' THEN
    SET v_arcfilter = '';
  ELSEIF CAST(v_t AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10}){0,99}\\z' THEN
    CALL sp_search_bind_list(v_args, v_nargs, v_t, 100, v_c2);
    SET v_arcfilter = CONCAT(' AND sd.arcid IN ', v_c2);
  ELSE
    SET v_lists = 1, @sp_search_arcids = v_t;
    SET v_arcfilter = IF(CAST(v_t AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10})*\\z',
      CONCAT(' AND sd.arcid IN (SELECT wj.id FROM ', 'JSON_TABLE(CONCAT(''['', @sp_search_arcids, '']''), ''$[*]'' COLUMNS (id BIGINT PATH ''$''))', ' wj)'),
      ' AND FIND_IN_SET(sd.arcid, @sp_search_arcids) > 0');
  END IF;
  -- the rights: an archive that grants everything, or together with the
  -- document's own entries (and its links' archives)
  SET v_c2 = NULL;
  IF v_full <> '' AND LOCATE(',', v_full) = 0 THEN
    -- one archive, the usual case: sp_search_bind_list in place
    SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_full);
    SET v_c2 = CONCAT('sd.arcid IN (CAST(JSON_VALUE(@sp_search_args, ''$[', v_nargs, ']'') AS SIGNED))');
    SET v_nargs = v_nargs + 1;
  ELSEIF v_full <> '' THEN
    CALL sp_search_bind_list(v_args, v_nargs, v_full, 1000, v_c2);
    IF v_c2 IS NULL THEN
      SET v_lists = 1, @sp_search_full = v_full;
      SET v_c2 = 'FIND_IN_SET(sd.arcid, @sp_search_full) > 0';
    ELSE
      SET v_c2 = CONCAT('sd.arcid IN ', v_c2);
    END IF;
  END IF;
  IF v_short THEN
    SET v_rights = COALESCE(v_c2, 'FALSE');
  ELSE
  -- sp_search_bind in place, as for the user
  SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_need);
  SET v_b = CONCAT('CAST(JSON_VALUE(@sp_search_args, ''$[', v_nargs, ']'') AS UNSIGNED)');
  SET v_nargs = v_nargs + 1;
  SET v_t = 'COALESCE(CAST(JSON_VALUE(@sp_search_arcr, CONCAT(''$."'', %s, ''"'')) AS UNSIGNED), 0)';
  SET v_rights = CONCAT('(', COALESCE(v_c2, 'FALSE'),
    ' OR ((', IF(@sp_search_arcr = '{}', '0', REPLACE(v_t, '%s', 'sd.arcid')),
    ' | COALESCE((SELECT BIT_OR(COALESCE(x.rights + 0, 0)) FROM sys_docxs x WHERE x.gdocid = sd.gdocid',
    ' AND (x.userid IN ', v_ufrag,
    ' OR (x.userid = 0 AND x.groupid IN ', v_gfrag, ' AND NOT EXISTS (SELECT 1 FROM sys_group xg',
    ' WHERE xg.groupid = x.groupid AND (xg.flags & 2) <> 0)))), 0)',
    IF(prm_gdocid_with_symlink = 1 AND @sp_search_arcr <> '{}',
       CONCAT(' | COALESCE((SELECT BIT_OR(', REPLACE(v_t, '%s', 'sl.arcid'), ') FROM sys_symlink sl',
              ' WHERE sl.gdocid = sd.gdocid), 0)'), ''),
    ') & ', v_b, ') = ', v_b, ')');
  END IF;
  -- A document is shown in its own archive and in each archive it is
  -- linked into (sys_symlink), and is found in a search of any of them;
  -- through a link it is judged by the link archive's rights (with its
  -- own entries), as when it is opened there. One row per document: the
  -- links are a condition, and the documents come from a UNION of keys,
  -- which holds each once. Where no link leads into the
  -- searched archives (a look-up by key), and in a search of any archive,
  -- the statement stays as it was, so that the documents are read by
  -- archive.
  SET v_t = REPLACE(COALESCE(prm_arcid, ''), ' ', '');
  IF v_t = '' THEN
    SET v_links = FALSE;
  ELSEIF CAST(v_t AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10})*\\z' THEN
    SET v_links = EXISTS (SELECT 1 FROM sys_symlink sl WHERE sl.arcid IN (
      SELECT lj.id FROM JSON_TABLE(CONCAT('[', REGEXP_REPLACE(v_t, '(^|,)0+(?=[0-9])', '\\1'), ']'), '$[*]'
                                  COLUMNS (id BIGINT PATH '$')) lj));
  ELSE
    SET v_links = TRUE;
  END IF;
  IF v_links THEN
    SET v_b = REPLACE(v_arcfilter, 'sd.arcid', 'sl.arcid');
    -- the documents are read from those of the searched archives and those
    -- linked into them (by key, no duplicates), not from the whole table
    SET v_from = CONCAT(' JOIN (SELECT d.gdocid FROM sys_doc d WHERE TRUE', REPLACE(v_arcfilter, 'sd.arcid', 'd.arcid'),
      ' UNION SELECT sl.gdocid FROM sys_symlink sl WHERE TRUE', v_b, ') sv ON sv.gdocid = sd.gdocid');
    SET v_rights = CONCAT('((', v_rights, v_arcfilter, ')',
      ' OR EXISTS (SELECT 1 FROM sys_symlink sl WHERE sl.gdocid = sd.gdocid', v_b,
      ' AND ', REPLACE(v_rights, 'sd.arcid', 'sl.arcid'), ')',
      IF(v_rights_tmr = '', '', CONCAT(' OR ((FALSE', v_rights_tmr, ') AND (TRUE', v_arcfilter,
         ' OR EXISTS (SELECT 1 FROM sys_symlink sm WHERE sm.gdocid = sd.gdocid', REPLACE(v_b, 'sl.', 'sm.'), ')))')),
      ')');
    SET v_arcfilter = '';
  ELSE
    SET v_rights = CONCAT('(', v_rights, v_rights_tmr, ')');
  END IF;
  SET @sp_search_args = v_args;
  IF v_gdocids <> '' THEN
    SET v_lists = 1, @sp_search_gdocids = v_gdocids;
  END IF;

  SET v_sql = CONCAT(
    ' FROM sys_doc sd', v_from, v_joins, v_idxjoins,
    ' WHERE ', v_rights,
    v_arcfilter,
    ' AND ', v_rest);
  IF prm_count = 1 THEN
    -- one row: the number of hits (of documents when grouped)
    SET v_sql = CONCAT('SELECT COUNT(', IF(prm_groupby = 1, 'DISTINCT sd.gdocid', '*'), ') AS `count`',
                       v_sql, ' LIMIT ?');
    SET v_limit = 1;
  ELSE
    SET v_sql = CONCAT('SELECT ', v_select, v_sql,
                       IF(prm_groupby = 1, ' GROUP BY sd.gdocid', ''),
                       ' ORDER BY ', v_orderby, ' LIMIT ?');
  END IF;
  PREPARE sp_search_stmt FROM v_sql;
  EXECUTE sp_search_stmt USING v_limit;
  DEALLOCATE PREPARE sp_search_stmt;
  -- (each variable costs a statement; the lists were set only when long)
  SET @sp_search_args = NULL, @sp_search_arcr = NULL;
  IF v_lists THEN
    SET @sp_search_arcids = NULL, @sp_search_full = NULL, @sp_search_gdocids = NULL, @sp_search_users = NULL,
        @sp_search_groups = NULL, @sp_search_absent = NULL, @sp_search_workers = NULL;
  END IF;
END//

CREATE PROCEDURE sp_search_general(
  IN prm_searchtype INT,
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
  IN prm_selected_cols LONGTEXT,
  IN prm_addfield_xml LONGTEXT,
  IN prm_stsfield_xml LONGTEXT,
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
  IN prm_docname LONGTEXT,
  IN prm_docname_negated SMALLINT,
  IN prm_grouplist LONGTEXT,
  IN prm_searchdatetype INT,
  IN prm_filetype LONGTEXT,
  IN prm_filetype_negated SMALLINT,
  IN prm_resub SMALLINT,
  IN prm_resubstate_negated SMALLINT,
  IN prm_resubuserid_list LONGTEXT,
  IN prm_abo_userid INT,
  IN prm_resubnotstate INT,
  IN prm_userlist LONGTEXT,
  IN prm_resub_negated SMALLINT,
  IN prm_rightsmask BIGINT,
  IN prm_groupby SMALLINT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_pass TINYINT DEFAULT 1;
  DECLARE v_src LONGTEXT;
  DECLARE v_start INT;
  DECLARE v_depth INT;
  -- characters and tokens of a text compare byte for byte: under the
  -- database's collation a full-width sign or NUL would equal a quote,
  -- an operator or a blank
  DECLARE v_ch VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
  DECLARE v_alias VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
  DECLARE v_n VARCHAR(64);    -- column name of the item
  DECLARE v_frag TEXT;        -- whitelisted SQL fragment
  DECLARE v_select LONGTEXT DEFAULT '';
  DECLARE v_orderby LONGTEXT DEFAULT '';
  DECLARE v_idxtabs LONGTEXT DEFAULT ',';
  DECLARE v_idxjoins LONGTEXT DEFAULT '';
  DECLARE v_joinmask INT DEFAULT 0;
  DECLARE v_has_doctxt INT DEFAULT 0;
  DECLARE v_ftx_inner BOOLEAN DEFAULT FALSE;
  -- the plain columns of sys_doc of the whitelist (see sp_search_column)
  DECLARE v_doccols TEXT DEFAULT sp_search_doccols();
  DECLARE v_defdir VARCHAR(4);
  DECLARE v_users LONGTEXT;
  DECLARE v_need BIGINT UNSIGNED;
  DECLARE v_rest LONGTEXT;
  -- the condition
  DECLARE v_nargs INT DEFAULT 0;
  DECLARE v_args LONGTEXT DEFAULT '[]';
  DECLARE v_cond LONGTEXT DEFAULT '';
  DECLARE v_msg VARCHAR(128);
  -- the filters
  DECLARE v_f LONGTEXT DEFAULT '';
  DECLARE v_r LONGTEXT DEFAULT '';
  DECLARE v_c LONGTEXT;
  DECLARE v_a TEXT;
  DECLARE v_b TEXT;
  DECLARE v_t LONGTEXT;
  DECLARE v_xml LONGTEXT;
  DECLARE v_xp VARCHAR(32);
  DECLARE v_p VARCHAR(64);
  DECLARE v_cnt INT;
  DECLARE v_prefn LONGTEXT;   -- the first index field's name, read early
  DECLARE v_predef TEXT;      -- its definition: "min table,max table,type"
  DECLARE v_i INT;
  DECLARE v_val LONGTEXT;
  DECLARE v_high LONGTEXT;
  DECLARE v_fn LONGTEXT;
  DECLARE v_neg INT;
  DECLARE v_or INT;
  DECLARE v_acc LONGTEXT;
  DECLARE v_ufrag TEXT;
  DECLARE v_gfrag TEXT;
  DECLARE v_c2 LONGTEXT;
  DECLARE v_full LONGTEXT;
  DECLARE v_rights_tmr LONGTEXT DEFAULT '';
  DECLARE v_one INT;          -- the search is for one user (v_uid)
  DECLARE v_uid BIGINT UNSIGNED;
  DECLARE v_ugroups LONGTEXT; -- the groups of the users
  DECLARE v_lists INT DEFAULT 0;   -- a list went into a session variable
  DECLARE v_docxs INT DEFAULT 1;   -- document entries may grant rights
  DECLARE v_short INT;             -- the archives' rights alone decide
  -- the members of one index field in one XPath expression ('#' stands for
  -- the field's path), v_sep between them: a character that no caller puts
  -- into a field (a text that holds it is read member by member)
  DECLARE v_sep VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT CHAR(31 USING utf8mb4);
  DECLARE v_members TEXT DEFAULT CONCAT('concat(#_VelkornAddfield__value, concat("', CHAR(31 USING utf8mb4),
    '", concat(#value, concat("', CHAR(31 USING utf8mb4), '", concat(#valuehigh, concat("', CHAR(31 USING utf8mb4),
    '", concat(#add, concat("', CHAR(31 USING utf8mb4), '", concat(#negated, concat("', CHAR(31 USING utf8mb4),
    '", #or_junction))))))))))');
  DECLARE v_first LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;     -- the count and the first field

  DECLARE EXIT HANDLER FOR SQLEXCEPTION
  BEGIN
    SET @sp_search_args = NULL, @sp_search_arcids = NULL, @sp_search_arcr = NULL, @sp_search_full = NULL,
        @sp_search_gdocids = NULL, @sp_search_users = NULL,
        @sp_search_groups = NULL, @sp_search_absent = NULL, @sp_search_workers = NULL;
    RESIGNAL;
  END;

  -- Whether sys_doctxt exists: a probe of the table itself costs a tenth
  -- of a look-up in information_schema, and it is made only when the search
  -- names a text column or a full text (a statement costs more than the
  -- rest of a simple search's steps together). Any mention of a text
  -- column's name counts, also inside a quoted text: a needless probe
  -- changes nothing.
  IF COALESCE(prm_ftx, '') <> ''
      OR LOWER(CONCAT_WS(',', prm_selected_cols, prm_order, prm_sqlwhere)) REGEXP 'doctxt|doctags|fieldtxt|annotxt' THEN
    BEGIN
      DECLARE CONTINUE HANDLER FOR SQLSTATE '42S02' SET v_has_doctxt = 0;
      SET v_has_doctxt = 1;
      DO (SELECT 1 FROM sys_doctxt LIMIT 0);
    END;
  END IF;

  SET v_defdir = IF(LOWER(TRIM(COALESCE(prm_direction, ''))) IN ('desc', 'descending'), 'DESC', 'ASC');

  CALL sp_search_rights(prm_userid, prm_addfield_xml, prm_grouplist, prm_userlist, prm_rightsmask, v_users, v_need, v_t, v_xml,
    v_prefn, v_predef, v_full, v_one, v_uid, v_ugroups, v_docxs, v_sep, v_members, v_first);

  CALL sp_search_columns(prm_order, prm_selected_cols, v_pass, v_src, v_start, v_depth, v_ch, v_n, v_alias, v_frag, v_select,
    v_orderby, v_idxtabs, v_idxjoins, v_joinmask, v_has_doctxt, v_doccols, v_defdir, v_rest);

  CALL sp_search_condition(prm_sqlwhere, v_start, v_depth, v_ch, v_n, v_alias, v_frag, v_idxtabs, v_idxjoins, v_joinmask,
    v_has_doctxt, v_doccols, v_nargs, v_args, v_cond, v_msg);

  -- ---------------------------------------------------------------- the filters
  -- (the notes and the field text test the users and groups; the full
  -- text's condition comes later)
  CALL sp_search_entry_lists(prm_searchtype, prm_gdocid_with_symlink,
    v_joinmask & (128 | 256) <> 0 OR TRIM(COALESCE(prm_ftx, '')) <> '', v_users, v_nargs, v_args, v_ufrag, v_gfrag, v_one, v_uid,
    v_ugroups, v_lists, v_docxs, v_short);
  -- v_f collects the document filters (each " AND (...)"), v_r the
  -- resubmission filters over alias tmr. Every value is bound.
  -- The document filters, for a search that sets one of them (a search by
  -- index values alone skips some fifty steps).
  IF COALESCE(prm_searchuserid, -1) >= 0 OR COALESCE(prm_searchuser, '') <> ''
      OR COALESCE(prm_searchgroupid, -1) >= 0 OR COALESCE(prm_searchgroup, '') <> ''
      OR COALESCE(prm_docname, '') <> '' OR COALESCE(prm_filetype, '') <> ''
      OR COALESCE(prm_searchdate, '') <> '' OR COALESCE(prm_searchdate_high, '') <> ''
      OR COALESCE(prm_resubdate, '') <> '' OR COALESCE(prm_resubdate_high, '') <> ''
      OR COALESCE(prm_resubalarm, '') <> '' OR COALESCE(prm_resubalarm_high, '') <> ''
      OR COALESCE(prm_checkout, -1) >= 0 OR COALESCE(prm_state, 0) > 0 OR COALESCE(prm_notstate, 0) > 0
      OR COALESCE(prm_refsearch, '') <> '' OR COALESCE(prm_resub, 0) = 1
      OR COALESCE(prm_abo_userid, -1) >= 0 OR COALESCE(prm_ftx, '') <> '' THEN
    CALL sp_search_creator_conditions(prm_searchuserid, prm_searchuser, prm_searchuser_negated, prm_searchgroupid, prm_searchgroup,
      prm_searchgroup_negated, v_c, v_a, v_f, v_nargs, v_args);
    CALL sp_search_doc_conditions(prm_searchdate, prm_searchdate_high, prm_searchdate_negated, prm_checkout, prm_state, prm_notstate,
      prm_refsearch, prm_refsearch_negated, prm_resub, prm_resubdate, prm_resubdate_high, prm_resubalarm,
      prm_resubalarm_high, prm_resubdate_negated, prm_resubalarm_negated, prm_docname, prm_docname_negated,
      prm_searchdatetype, prm_filetype, prm_filetype_negated, prm_abo_userid, prm_resub_negated, v_pass, v_c,
      v_a, v_f, v_r, v_t, v_nargs, v_args);
    CALL sp_search_text_condition(prm_ftx, prm_ftx_negated, prm_matchagainst, prm_natural_mode, prm_boolean_mode,
      prm_with_query_expansion, prm_ftx_fields, v_c, v_a, v_f, v_joinmask, v_has_doctxt, v_ftx_inner, v_t,
      v_nargs, v_args);
  END IF;

  CALL sp_search_field_conditions(prm_addfield_xml, v_p, v_c, v_i, v_n, v_a, v_f, v_frag, v_or, v_idxtabs, v_idxjoins, v_joinmask,
    v_has_doctxt, v_doccols, v_t, v_nargs, v_args, v_msg, v_b, v_xml, v_xp, v_cnt, v_prefn, v_predef, v_val,
    v_high, v_fn, v_neg, v_acc, v_sep, v_members, v_first);

  CALL sp_search_state_conditions(prm_stsfield_xml, v_p, v_c, v_i, v_n, v_a, v_f, v_frag, v_or, v_idxtabs, v_idxjoins, v_joinmask,
    v_has_doctxt, v_doccols, v_t, v_nargs, v_args, v_msg, v_xml, v_xp, v_cnt, v_val, v_high, v_fn, v_neg,
    v_acc);

  CALL sp_search_resub_conditions(prm_searchtype, prm_timref, prm_resubstate, prm_resubuserid, prm_resubuserid_negated,
    prm_resubcontrollerid, prm_resubcontrollerid_negated, prm_resubstate_negated, prm_resubuserid_list,
    prm_resubnotstate, v_c, v_a, v_f, v_joinmask, v_users, v_r, v_t, v_nargs, v_args, v_ufrag, v_gfrag, v_c2,
    v_rights_tmr, v_lists);

  CALL sp_search_statement(prm_searchtype, prm_arcid, prm_limit, prm_sqlwhere_only, prm_sqlwhere_operator, prm_count, prm_gdocid,
    prm_gdocid_with_symlink, prm_groupby, v_src, v_f, v_select, v_orderby, v_idxjoins, v_joinmask,
    v_ftx_inner, v_need, v_rest, v_nargs, v_args, v_cond, v_b, v_t, v_ufrag, v_gfrag, v_c2, v_full,
    v_rights_tmr, v_lists, v_short);
END//

-- The document filters that the usual search takes (the creator by id,
-- the name, the file types, the date range, the check-out and the state
-- bits) as the general reading's own procedures write them: p_args are
-- the bound values so far, p_filters the conditions (each " AND (...)").
CREATE PROCEDURE sp_search_usual_filters(
  IN prm_searchuserid BIGINT,
  IN prm_searchuser_negated SMALLINT,
  IN prm_searchdate LONGTEXT,
  IN prm_searchdate_high LONGTEXT,
  IN prm_searchdate_negated SMALLINT,
  IN prm_checkout SMALLINT,
  IN prm_state INT,
  IN prm_notstate INT,
  IN prm_docname LONGTEXT,
  IN prm_docname_negated SMALLINT,
  IN prm_searchdatetype INT,
  IN prm_filetype LONGTEXT,
  IN prm_filetype_negated SMALLINT,
  INOUT p_args LONGTEXT,
  OUT p_filters LONGTEXT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  DECLARE v_pass TINYINT;
  DECLARE v_c LONGTEXT;
  DECLARE v_a TEXT;
  DECLARE v_r LONGTEXT DEFAULT '';
  DECLARE v_t LONGTEXT;
  DECLARE v_nargs INT DEFAULT JSON_LENGTH(p_args);
  SET p_filters = '';
  CALL sp_search_creator_conditions(prm_searchuserid, NULL, prm_searchuser_negated, NULL, NULL, NULL, v_c, v_a, p_filters,
    v_nargs, p_args);
  CALL sp_search_doc_conditions(prm_searchdate, prm_searchdate_high, prm_searchdate_negated, prm_checkout, prm_state,
    prm_notstate, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, prm_docname, prm_docname_negated,
    prm_searchdatetype, prm_filetype, prm_filetype_negated, NULL, NULL, v_pass, v_c, v_a, p_filters, v_r, v_t,
    v_nargs, p_args);
END//

-- A full-text MATCH that must hold, in one of the usual column lists
-- (p_arc: with arcid) and the order of the ids, for a user whose archives
-- p_full alone decide, in the archives of p_arcids ('' for any) and under
-- the usual search's document filters (written as the general reading
-- writes them, see sp_search_doc_conditions): a fixed statement per mode
-- (p_mode 1 natural language, 2 boolean, 3 query expansion), which a
-- statement built as text would prepare anew on every search. An unset
-- filter costs a test of its value per row found. Without sys_doctxt the
-- statement fails before any row is sent.
CREATE PROCEDURE sp_search_match(
  IN p_ftx LONGTEXT,
  IN p_mode INT,
  IN p_arc BOOLEAN,
  IN p_limit BIGINT UNSIGNED,
  IN p_full LONGTEXT,
  IN p_arcids LONGTEXT,
  IN prm_searchuserid BIGINT,
  IN prm_searchuser_negated SMALLINT,
  IN prm_searchdate LONGTEXT,
  IN prm_searchdate_high LONGTEXT,
  IN prm_searchdate_negated SMALLINT,
  IN prm_checkout SMALLINT,
  IN prm_state INT,
  IN prm_notstate INT,
  IN prm_docname LONGTEXT,
  IN prm_docname_negated SMALLINT,
  IN prm_searchdatetype INT,
  IN prm_filetype LONGTEXT,
  IN prm_filetype_negated SMALLINT
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  -- the values as sp_search_doc_conditions reads them (each function
  -- only for a text: a call costs more than the test)
  DECLARE v_name LONGTEXT DEFAULT IF(COALESCE(prm_docname, '') = '', NULL, sp_search_contains(prm_docname));
  DECLARE v_types LONGTEXT DEFAULT IF(COALESCE(prm_filetype, '') = '', '', sp_search_filetypes(prm_filetype));
  DECLARE v_low DATE DEFAULT IF(COALESCE(prm_searchdate, '') = '', NULL, sp_search_day(prm_searchdate));
  DECLARE v_high DATE DEFAULT IF(COALESCE(prm_searchdate_high, '') = '', NULL, sp_search_day(prm_searchdate_high))
                              + INTERVAL 1 DAY;
  IF p_arc THEN
    CASE p_mode WHEN 1 THEN
      SELECT sd.gdocid, sd.arcid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
       WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (p_ftx IN NATURAL LANGUAGE MODE)
         AND FIND_IN_SET(sd.arcid, p_full) > 0 AND (p_arcids = '' OR FIND_IN_SET(sd.arcid, p_arcids) > 0)
         AND (prm_checkout IS NULL OR prm_checkout < 0 OR IF(prm_checkout = 0, COALESCE(sd.checkout, 0) = 0, sd.checkout > 0))
         AND (COALESCE(prm_state, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_state) = prm_state)
         AND (COALESCE(prm_notstate, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_notstate) = 0)
         AND (COALESCE(prm_searchuserid, -1) < 0
              OR COALESCE(sd.userid = prm_searchuserid, FALSE) <> COALESCE(prm_searchuser_negated = 1, FALSE))
         AND (v_name IS NULL OR COALESCE(sd.docname LIKE CONVERT(v_name USING utf8mb4) COLLATE utf8mb4_unicode_ci, FALSE)
                                <> COALESCE(prm_docname_negated = 1, FALSE))
         AND (v_types = '' OR COALESCE(FIND_IN_SET(LOWER(TRIM(LEADING '.' FROM sd.filetype)),
                                                   CONVERT(v_types USING utf8mb4) COLLATE utf8mb4_unicode_ci) > 0, FALSE)
                              <> COALESCE(prm_filetype_negated = 1, FALSE))
         AND (v_low IS NULL AND v_high IS NULL
              OR COALESCE((v_low IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) >= v_low)
                          AND (v_high IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) < v_high), FALSE)
                 <> COALESCE(prm_searchdate_negated = 1, FALSE))
       ORDER BY sd.gdocid LIMIT p_limit;
    WHEN 2 THEN
      SELECT sd.gdocid, sd.arcid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
       WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (p_ftx IN BOOLEAN MODE)
         AND FIND_IN_SET(sd.arcid, p_full) > 0 AND (p_arcids = '' OR FIND_IN_SET(sd.arcid, p_arcids) > 0)
         AND (prm_checkout IS NULL OR prm_checkout < 0 OR IF(prm_checkout = 0, COALESCE(sd.checkout, 0) = 0, sd.checkout > 0))
         AND (COALESCE(prm_state, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_state) = prm_state)
         AND (COALESCE(prm_notstate, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_notstate) = 0)
         AND (COALESCE(prm_searchuserid, -1) < 0
              OR COALESCE(sd.userid = prm_searchuserid, FALSE) <> COALESCE(prm_searchuser_negated = 1, FALSE))
         AND (v_name IS NULL OR COALESCE(sd.docname LIKE CONVERT(v_name USING utf8mb4) COLLATE utf8mb4_unicode_ci, FALSE)
                                <> COALESCE(prm_docname_negated = 1, FALSE))
         AND (v_types = '' OR COALESCE(FIND_IN_SET(LOWER(TRIM(LEADING '.' FROM sd.filetype)),
                                                   CONVERT(v_types USING utf8mb4) COLLATE utf8mb4_unicode_ci) > 0, FALSE)
                              <> COALESCE(prm_filetype_negated = 1, FALSE))
         AND (v_low IS NULL AND v_high IS NULL
              OR COALESCE((v_low IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) >= v_low)
                          AND (v_high IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) < v_high), FALSE)
                 <> COALESCE(prm_searchdate_negated = 1, FALSE))
       ORDER BY sd.gdocid LIMIT p_limit;
    ELSE
      SELECT sd.gdocid, sd.arcid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
       WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (p_ftx WITH QUERY EXPANSION)
         AND FIND_IN_SET(sd.arcid, p_full) > 0 AND (p_arcids = '' OR FIND_IN_SET(sd.arcid, p_arcids) > 0)
         AND (prm_checkout IS NULL OR prm_checkout < 0 OR IF(prm_checkout = 0, COALESCE(sd.checkout, 0) = 0, sd.checkout > 0))
         AND (COALESCE(prm_state, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_state) = prm_state)
         AND (COALESCE(prm_notstate, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_notstate) = 0)
         AND (COALESCE(prm_searchuserid, -1) < 0
              OR COALESCE(sd.userid = prm_searchuserid, FALSE) <> COALESCE(prm_searchuser_negated = 1, FALSE))
         AND (v_name IS NULL OR COALESCE(sd.docname LIKE CONVERT(v_name USING utf8mb4) COLLATE utf8mb4_unicode_ci, FALSE)
                                <> COALESCE(prm_docname_negated = 1, FALSE))
         AND (v_types = '' OR COALESCE(FIND_IN_SET(LOWER(TRIM(LEADING '.' FROM sd.filetype)),
                                                   CONVERT(v_types USING utf8mb4) COLLATE utf8mb4_unicode_ci) > 0, FALSE)
                              <> COALESCE(prm_filetype_negated = 1, FALSE))
         AND (v_low IS NULL AND v_high IS NULL
              OR COALESCE((v_low IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) >= v_low)
                          AND (v_high IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) < v_high), FALSE)
                 <> COALESCE(prm_searchdate_negated = 1, FALSE))
       ORDER BY sd.gdocid LIMIT p_limit;
    END CASE;
  ELSE
    CASE p_mode WHEN 1 THEN
      SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
       WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (p_ftx IN NATURAL LANGUAGE MODE)
         AND FIND_IN_SET(sd.arcid, p_full) > 0 AND (p_arcids = '' OR FIND_IN_SET(sd.arcid, p_arcids) > 0)
         AND (prm_checkout IS NULL OR prm_checkout < 0 OR IF(prm_checkout = 0, COALESCE(sd.checkout, 0) = 0, sd.checkout > 0))
         AND (COALESCE(prm_state, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_state) = prm_state)
         AND (COALESCE(prm_notstate, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_notstate) = 0)
         AND (COALESCE(prm_searchuserid, -1) < 0
              OR COALESCE(sd.userid = prm_searchuserid, FALSE) <> COALESCE(prm_searchuser_negated = 1, FALSE))
         AND (v_name IS NULL OR COALESCE(sd.docname LIKE CONVERT(v_name USING utf8mb4) COLLATE utf8mb4_unicode_ci, FALSE)
                                <> COALESCE(prm_docname_negated = 1, FALSE))
         AND (v_types = '' OR COALESCE(FIND_IN_SET(LOWER(TRIM(LEADING '.' FROM sd.filetype)),
                                                   CONVERT(v_types USING utf8mb4) COLLATE utf8mb4_unicode_ci) > 0, FALSE)
                              <> COALESCE(prm_filetype_negated = 1, FALSE))
         AND (v_low IS NULL AND v_high IS NULL
              OR COALESCE((v_low IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) >= v_low)
                          AND (v_high IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) < v_high), FALSE)
                 <> COALESCE(prm_searchdate_negated = 1, FALSE))
       ORDER BY sd.gdocid LIMIT p_limit;
    WHEN 2 THEN
      SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
       WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (p_ftx IN BOOLEAN MODE)
         AND FIND_IN_SET(sd.arcid, p_full) > 0 AND (p_arcids = '' OR FIND_IN_SET(sd.arcid, p_arcids) > 0)
         AND (prm_checkout IS NULL OR prm_checkout < 0 OR IF(prm_checkout = 0, COALESCE(sd.checkout, 0) = 0, sd.checkout > 0))
         AND (COALESCE(prm_state, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_state) = prm_state)
         AND (COALESCE(prm_notstate, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_notstate) = 0)
         AND (COALESCE(prm_searchuserid, -1) < 0
              OR COALESCE(sd.userid = prm_searchuserid, FALSE) <> COALESCE(prm_searchuser_negated = 1, FALSE))
         AND (v_name IS NULL OR COALESCE(sd.docname LIKE CONVERT(v_name USING utf8mb4) COLLATE utf8mb4_unicode_ci, FALSE)
                                <> COALESCE(prm_docname_negated = 1, FALSE))
         AND (v_types = '' OR COALESCE(FIND_IN_SET(LOWER(TRIM(LEADING '.' FROM sd.filetype)),
                                                   CONVERT(v_types USING utf8mb4) COLLATE utf8mb4_unicode_ci) > 0, FALSE)
                              <> COALESCE(prm_filetype_negated = 1, FALSE))
         AND (v_low IS NULL AND v_high IS NULL
              OR COALESCE((v_low IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) >= v_low)
                          AND (v_high IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) < v_high), FALSE)
                 <> COALESCE(prm_searchdate_negated = 1, FALSE))
       ORDER BY sd.gdocid LIMIT p_limit;
    ELSE
      SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
       WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (p_ftx WITH QUERY EXPANSION)
         AND FIND_IN_SET(sd.arcid, p_full) > 0 AND (p_arcids = '' OR FIND_IN_SET(sd.arcid, p_arcids) > 0)
         AND (prm_checkout IS NULL OR prm_checkout < 0 OR IF(prm_checkout = 0, COALESCE(sd.checkout, 0) = 0, sd.checkout > 0))
         AND (COALESCE(prm_state, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_state) = prm_state)
         AND (COALESCE(prm_notstate, 0) <= 0 OR (COALESCE(sd.docstate_0, 0) & prm_notstate) = 0)
         AND (COALESCE(prm_searchuserid, -1) < 0
              OR COALESCE(sd.userid = prm_searchuserid, FALSE) <> COALESCE(prm_searchuser_negated = 1, FALSE))
         AND (v_name IS NULL OR COALESCE(sd.docname LIKE CONVERT(v_name USING utf8mb4) COLLATE utf8mb4_unicode_ci, FALSE)
                                <> COALESCE(prm_docname_negated = 1, FALSE))
         AND (v_types = '' OR COALESCE(FIND_IN_SET(LOWER(TRIM(LEADING '.' FROM sd.filetype)),
                                                   CONVERT(v_types USING utf8mb4) COLLATE utf8mb4_unicode_ci) > 0, FALSE)
                              <> COALESCE(prm_filetype_negated = 1, FALSE))
         AND (v_low IS NULL AND v_high IS NULL
              OR COALESCE((v_low IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) >= v_low)
                          AND (v_high IS NULL OR IF(prm_searchdatetype = 8, sd.modified, sd.docdate) < v_high), FALSE)
                 <> COALESCE(prm_searchdate_negated = 1, FALSE))
       ORDER BY sd.gdocid LIMIT p_limit;
    END CASE;
  END IF;
END//

-- The search itself. The usual search (one user, no condition of the
-- client, plain columns of sys_doc, at most one index field, at most a
-- full-text MATCH that must hold, of the other filters at most the
-- creator by id, the name, the file types, the date range, the check-out
-- and the state bits) is built here; every other one is read by
-- sp_search_general.
-- MariaDB makes every variable of a procedure when it is called, whether
-- its block runs or not (some 1.5 us each), so this procedure declares
-- only the few that the usual search needs: the general reading's hundred
-- come only with the searches that need them. Its statement gives what
-- sp_search_general's gives for the same values (the same rights, rows,
-- columns and order).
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
body: BEGIN
  DECLARE v_uid BIGINT UNSIGNED;
  DECLARE v_need BIGINT UNSIGNED;
  DECLARE v_sep VARCHAR(1) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT CHAR(31 USING utf8mb4);
  DECLARE v_first LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;  -- the counts and the first field
  DECLARE v_val LONGTEXT;
  DECLARE v_high LONGTEXT;
  DECLARE v_fn LONGTEXT;
  DECLARE v_full LONGTEXT;    -- the archives whose entries alone grant the rights
  DECLARE v_arcr LONGTEXT;    -- the rights of the archive entries (JSON)
  DECLARE v_hits LONGTEXT;    -- the ids of the hits of a field's procedure
  DECLARE v_cols LONGTEXT;    -- the selected columns, then the order
  DECLARE v_ftx BOOLEAN;      -- a full-text MATCH that must hold
  DECLARE v_filters LONGTEXT; -- the document filters (NULL: none set)
  -- (each variable is set on every call where its block begins, whether
  -- it is used or not: those of a later step are declared in its block)

  DECLARE EXIT HANDLER FOR SQLEXCEPTION
  BEGIN
    SET @sp_search_args = NULL, @sp_search_arcr = NULL, @sp_search_hits = NULL;
    RESIGNAL;
  END;

  -- A resubmission poll whose other filters are unset: its own reading
  -- (which hands back what it does not read).
  -- (the test of the other values apart: a condition is prepared whole
  -- on every call, also where its first part decides)
  IF prm_searchtype = 4 THEN
  IF CONCAT_WS('', prm_arcid, prm_order, prm_sqlwhere, prm_ftx, prm_searchuser, prm_searchgroup, prm_gdocid,
                    prm_timref, prm_docname, prm_filetype, prm_searchdate, prm_searchdate_high, prm_refsearch,
                    prm_grouplist) = ''
      AND (prm_count = 1 OR prm_groupby = 1 OR prm_sqlwhere_only = 1 OR prm_gdocid_with_symlink = 1 OR prm_resub = 1
           OR prm_state > 0 OR prm_notstate > 0 OR prm_resubuserid >= 0 OR prm_resubuserid_negated = 1
           OR prm_resubcontrollerid >= 0 OR prm_searchuserid >= 0 OR prm_searchgroupid >= 0 OR prm_checkout >= 0
           OR prm_abo_userid >= 0) IS NOT TRUE THEN
    BEGIN
      DECLARE v_polled INT;
      CALL sp_search_poll(prm_direction, prm_limit, prm_userid, prm_userlist, prm_rightsmask, prm_selected_cols,
        prm_addfield_xml, prm_stsfield_xml, prm_sqlwhere_operator, prm_resubdate, prm_resubdate_high,
        prm_resubdate_negated, prm_resubalarm, prm_resubalarm_high, prm_resubalarm_negated, prm_resubstate,
        prm_resubstate_negated, prm_resubnotstate, prm_resubuserid_list, v_polled);
      IF v_polled THEN
        LEAVE body;
      END IF;
    END;
  END IF;
  END IF;

  usual: BEGIN
  -- A document linked into a searched archive (sys_symlink) is found
  -- there too: the general reading, which reads the links (a look-up by
  -- key; a search without such a link keeps its own reading).
  -- (the test apart from the list's: a condition with a subquery opens
  -- its table, and every regular expression in it is compiled, on each
  -- call, also where the list is empty and the test decides nothing)
  SET v_cols = REPLACE(COALESCE(prm_arcid, ''), ' ', '');
  IF v_cols <> '' THEN
    IF NOT CAST(v_cols AS BINARY) REGEXP '^[0-9]{1,10}(,[0-9]{1,10})*\\z'
        OR EXISTS (SELECT 1 FROM sys_symlink sl WHERE sl.arcid IN (
             SELECT lj.id FROM JSON_TABLE(CONCAT('[', REGEXP_REPLACE(v_cols, '(^|,)0+(?=[0-9])', '\\1'), ']'),
                                         '$[*]' COLUMNS (id BIGINT PATH '$')) lj)) THEN
      LEAVE usual;
    END IF;
  END IF;
  SET v_cols = LOWER(CONCAT(COALESCE(prm_selected_cols, ''), ','));
  SET v_ftx = COALESCE(prm_matchagainst = 1 AND TRIM(prm_ftx) <> '' AND COALESCE(prm_ftx_negated, 0) <> 1, FALSE);
  -- The usual form of a search by index fields or a MATCH, as the search
  -- processor sends it: the user in the list as his id, one of the usual
  -- column lists, no order, archive, state field or operator, every other
  -- text empty or blanks, every flag 0 or unset, every id filter -1 or
  -- unset. It passes the full test below and leaves the same values as
  -- it, in fewer and cheaper steps (the full test, with its regular
  -- expressions and JSON, costs about a tenth of such a search); any other
  -- form of the same search takes the full test. (A NULL anywhere makes
  -- the condition NULL: the full test. The column list and the user list
  -- are compared as bytes, as the full test reads them: the collation
  -- would take other letters, widths and ignorable characters as equal.)
  IF CAST(v_cols AS BINARY) IN ('gdocid,docname,docdate,', ',') AND prm_userid BETWEEN 1 AND 9999999999
      AND CAST(prm_userlist AS BINARY) = CAST(prm_userid AS CHAR) AND NOT prm_searchtype <=> 4
      AND CHAR_LENGTH(CONCAT_WS('', prm_order, prm_arcid, prm_stsfield_xml, prm_sqlwhere_operator)) = 0
      AND CONCAT_WS('', prm_grouplist, prm_sqlwhere, prm_gdocid, prm_timref, prm_resubuserid_list, prm_searchuser,
                    prm_searchgroup, prm_resubdate, prm_resubdate_high, prm_resubalarm, prm_resubalarm_high,
                    prm_refsearch, IF(v_ftx, NULL, prm_ftx), prm_docname, prm_filetype, prm_searchdate,
                    prm_searchdate_high) = ''
      -- (each flag set by 1 or above 0; only zeros left out leave nothing)
      AND REPLACE(CONCAT_WS('', prm_count, prm_groupby, prm_sqlwhere_only, prm_gdocid_with_symlink, prm_resub,
                            prm_state, prm_notstate, prm_resubstate, prm_resubnotstate), '0', '') = ''
      -- (each id filter set by 0 or above; only -1s left out leave nothing)
      AND REPLACE(CONCAT_WS('', prm_checkout, prm_searchuserid, prm_searchgroupid, prm_resubuserid,
                            prm_resubcontrollerid, prm_abo_userid), '-1', '') = '' THEN
    SET v_uid = prm_userid;
  ELSE BEGIN
  -- the plain columns (those of sp_search_doccols) as a JSON array: a
  -- regular expression over them would be compiled on every call, which
  -- costs more than the array, and a function call costs more than the
  -- text
  DECLARE v_doccols TEXT DEFAULT '["gdocid","arcid","userid","docdate","docname","filename","filetype","docloc","oriloc","extloc","srcloc","pagecount","sha1","checkout","editmode","modified","modified_userid","expired","expired_userid","expired_setby","expired_flags"]';
  -- the searching user: one id above 0, the list of one or prm_userid
  -- when the list is empty (as sp_search_general reads them)
  SET v_uid = CASE WHEN CAST(prm_userlist AS BINARY) REGEXP '^[0-9]{1,10}\\z' THEN CAST(prm_userlist AS UNSIGNED)
                   WHEN COALESCE(prm_userlist, '') = '' AND prm_userid BETWEEN 1 AND 9999999999 THEN prm_userid END;
  -- The test in few functions: every item costs its share on each call,
  -- and a regular expression its compiling (a counted repetition of a
  -- group is compiled as that many copies). The texts must all be empty
  -- or blanks (as each of them alone: the concatenation skips NULL and
  -- compares as its parts do), no number may set a filter (a comparison
  -- with NULL is no setting), the archive list at most 100 numbers, and
  -- the items of the column list and of the order (without " asc" or
  -- " desc") plain columns of sys_doc; names only of the characters that
  -- a JSON text takes as they stand.
  IF NOT COALESCE(v_uid > 0
      AND CONCAT_WS('', prm_grouplist, prm_sqlwhere, prm_gdocid, prm_timref, prm_resubuserid_list, prm_searchuser,
                    prm_searchgroup, prm_resubdate, prm_resubdate_high, prm_resubalarm, prm_resubalarm_high,
                    prm_refsearch, IF(v_ftx, NULL, prm_ftx)) = ''
      AND (prm_searchtype = 4 OR prm_count = 1 OR prm_groupby = 1 OR prm_sqlwhere_only = 1 OR prm_gdocid_with_symlink = 1
           OR prm_resub = 1 OR prm_resubstate > 0 OR prm_resubnotstate > 0 OR prm_resubuserid >= 0
           OR prm_resubcontrollerid >= 0 OR prm_searchgroupid >= 0 OR prm_abo_userid >= 0) IS NOT TRUE
      AND (prm_sqlwhere_operator IS NULL
           OR CHAR_LENGTH(TRIM(prm_sqlwhere_operator)) <= 3 AND UPPER(TRIM(prm_sqlwhere_operator)) IN ('', 'AND', 'OR'))
      AND (prm_stsfield_xml IS NULL OR TRIM(prm_stsfield_xml) IN ('', 'None'))
      AND CAST(REPLACE(COALESCE(prm_arcid, ''), ' ', '') AS BINARY) REGEXP '^([0-9]{1,10}(,[0-9]{1,10})*)?\\z'
      AND (CHAR_LENGTH(prm_arcid) - CHAR_LENGTH(REPLACE(prm_arcid, ',', '')) < 100) IS NOT FALSE
      AND CHAR_LENGTH(v_cols) <= 8193 AND CHAR_LENGTH(COALESCE(prm_order, '')) <= 8192
      AND CAST(CONCAT(v_cols, LOWER(COALESCE(prm_order, ''))) AS BINARY) REGEXP '^[a-z0-9_, ]*\\z'
      AND JSON_CONTAINS(v_doccols, IF(v_cols = ',', '[]', CONCAT('["', REPLACE(LEFT(v_cols, CHAR_LENGTH(v_cols) - 1), ',', '","'), '"]')))
      AND JSON_CONTAINS(v_doccols, IF(CHAR_LENGTH(COALESCE(prm_order, '')) = 0, '[]',
            CONCAT('["', REPLACE(REGEXP_REPLACE(LOWER(prm_order), ' (asc|desc)(?=,|$)', ''), ',', '","'), '"]'))), FALSE) THEN
    LEAVE usual;
  END IF;
  -- The document filters it takes: the creator by id, the name, the file
  -- types, the date range, the check-out and the state bits (each read
  -- as sp_search_doc_conditions reads it).
  SET v_filters = IF(CONCAT_WS('', prm_docname, prm_filetype, prm_searchdate, prm_searchdate_high) <> ''
                     OR prm_checkout >= 0 OR prm_state > 0 OR prm_notstate > 0 OR prm_searchuserid >= 0, '', NULL);
  END; END IF;

  -- the index-field list: none, or one field of the server's form, its
  -- members read in one XPath expression (as sp_search_general reads
  -- them; a field whose text holds v_sep is read there)
  IF TRIM(COALESCE(prm_addfield_xml, '')) NOT IN ('', 'None') THEN
    SET v_first = ExtractValue(prm_addfield_xml, CONCAT(
      'concat(count(/objlist/item), concat("', v_sep,
      '", concat(/objlist/item[1]/_VelkornAddfield__value, concat("', v_sep, '", concat(/objlist/item[1]/value,',
      ' concat("', v_sep, '", concat(/objlist/item[1]/valuehigh, concat("', v_sep, '", concat(/objlist/item[1]/add,',
      ' concat("', v_sep, '", /objlist/item[1]/negated))))))))))'));
    IF NOT COALESCE(CHAR_LENGTH(v_first) - CHAR_LENGTH(REPLACE(v_first, v_sep, '')) = 5
                    AND SUBSTRING_INDEX(v_first, v_sep, 1) IN ('0', '1'), FALSE) THEN
      LEAVE usual;
    END IF;
    -- (no item: no field only without any field below another root;
    -- that path is read apart, for every step of the expression costs
    -- its share on every search)
    IF SUBSTRING_INDEX(v_first, v_sep, 1) = '0' THEN
      IF ExtractValue(prm_addfield_xml, 'count(//VelkornAddfield)') <> '0' THEN
        LEAVE usual;
      END IF;
    END IF;
    -- the value (the private member, else "value"), its upper end and
    -- the field's name; character references are resolved only in a
    -- text that has any (the function's call costs more than the test)
    SET v_val = IF(SUBSTRING_INDEX(v_first, v_sep, 1) = '1',
                   COALESCE(NULLIF(SUBSTRING_INDEX(SUBSTRING_INDEX(v_first, v_sep, 2), v_sep, -1), ''),
                            SUBSTRING_INDEX(SUBSTRING_INDEX(v_first, v_sep, 3), v_sep, -1)), NULL);
    -- (the function's call in a statement of its own: a call in an
    -- expression is looked up on every call, also where it is not made)
    IF LOCATE('&', v_val) > 0 THEN
      SET v_val = sp_search_xml_text(v_val);
    END IF;
    SET v_val = TRIM(v_val);
  END IF;
  IF v_val NOT IN ('', 'None') THEN
    SET v_high = SUBSTRING_INDEX(SUBSTRING_INDEX(v_first, v_sep, 4), v_sep, -1);
    IF LOCATE('&', v_high) > 0 THEN
      SET v_high = sp_search_xml_text(v_high);
    END IF;
    SET v_high = COALESCE(NULLIF(TRIM(v_high), 'None'), '');
    SET v_fn = SUBSTRING_INDEX(SUBSTRING_INDEX(v_first, v_sep, 5), v_sep, -1);
    IF LOCATE('&', v_fn) > 0 THEN
      SET v_fn = sp_search_xml_text(v_fn);
    END IF;
    SET v_fn = LOWER(TRIM(v_fn));
    -- add_ and 1 to 9 digits, as bytes (the test without a regular
    -- expression, which would be compiled on every call)
    IF NOT (OCTET_LENGTH(v_fn) BETWEEN 5 AND 13 AND LEFT(CAST(v_fn AS BINARY), 4) = CAST('add_' AS BINARY)
            AND REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(
                  SUBSTRING(CAST(v_fn AS BINARY), 5), '0', ''), '1', ''), '2', ''), '3', ''), '4', ''), '5', ''),
                  '6', ''), '7', ''), '8', ''), '9', '') = CAST('' AS BINARY)) THEN
      LEAVE usual;
    END IF;
  END IF;

  SET v_need = 1 | IF(prm_rightsmask IS NOT NULL AND prm_rightsmask >= 0, prm_rightsmask, 0);
  -- A condition of one index field that must hold, without a full text
  -- or another filter: the hits from the field's own procedure (see sp_search_fields), when it
  -- has one that is up to date, and the columns of those documents. The
  -- archive list is passed as it stands when its ids have no leading zero
  -- (which the procedure's list reading would not take for the same id).
  -- (NULL: a list of another form; its expression compiled only for a
  -- list, which a search by a field alone does not have)
  SET v_arcr = REPLACE(COALESCE(prm_arcid, ''), ' ', '');
  IF v_arcr <> '' THEN
    IF NOT CAST(v_arcr AS BINARY) REGEXP '^(0|[1-9][0-9]*)(,(0|[1-9][0-9]*))*\\z' THEN
      SET v_arcr = NULL;
    END IF;
  END IF;
  IF v_fn IS NOT NULL AND NOT v_ftx AND v_filters IS NULL AND LOWER(TRIM(SUBSTRING_INDEX(v_first, v_sep, -1))) NOT IN ('true', '1')
      AND v_arcr IS NOT NULL THEN
    SET v_full = IF(v_high = '' AND (LOCATE('*', CAST(v_val AS BINARY)) > 0 OR LOCATE('?', CAST(v_val AS BINARY)) > 0),
      REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(v_val, '\\', '\\\\'), '%', '\\%'), '_', '\\_'), '*', '%'), '?', '_'), NULL);
    BEGIN
      -- no procedure for the field (yet), or one of another parameter list
      DECLARE CONTINUE HANDLER FOR 1305, 1318 SET @sp_search_hits = NULL;
      -- (v_fn is add_<n>: its quoted name needs no function call)
      -- (the columns for a row it sends itself: a list it has a fixed
      -- statement for; the order of one row or none is no matter)
      SET @sp_search_hits = NULL;
      EXECUTE IMMEDIATE CONCAT('CALL `sp_search_', v_fn, '`(?, ?, ?, ?, ?, ?, ?)')
        USING v_uid, v_need, v_arcr, v_val, v_high, v_full, v_cols;
    END;
    SET v_hits = @sp_search_hits, @sp_search_hits = NULL;
    IF v_hits = '#' THEN
      LEAVE body;
    END IF;
  END IF;
  BEGIN
  DECLARE v_def TEXT;         -- the field's definition: "min table,max table,type"
  DECLARE v_docxs INT;        -- a document entry may add rights
  DECLARE v_grp LONGTEXT;     -- the user's groups
  DECLARE v_sel LONGTEXT;
  DECLARE v_cond LONGTEXT DEFAULT '';
  DECLARE v_args LONGTEXT;
  DECLARE v_sql LONGTEXT;
  DECLARE v_limit BIGINT UNSIGNED;
  -- The columns, the order and the limit (a column named as written is
  -- named so in the result: no alias and no regular expression needed
  -- for the plain names).
  SET v_sel = IF(v_cols = ',', 'sd.`gdocid`, sd.`arcid`, sd.`docname`, sd.`docdate`',
                 CONCAT('sd.`', REPLACE(LEFT(v_cols, CHAR_LENGTH(v_cols) - 1), ',', '`, sd.`'), '`'));
  SET v_limit = IF(prm_limit IS NULL OR prm_limit <= 0, 18446744073709551615, prm_limit);
  -- the order (one hit or none needs none)
  IF COALESCE(prm_order, '') = '' AND (v_hits IS NULL OR LOCATE(',', v_hits) > 0) THEN
    -- the order of the ids, the usual one, without compiling the
    -- expressions below
    SET v_cols = CONCAT('sd.`gdocid` ', IF(LOWER(TRIM(COALESCE(prm_direction, ''))) IN ('desc', 'descending'), 'DESC', 'ASC'));
  ELSEIF v_hits IS NULL OR LOCATE(',', v_hits) > 0 THEN
    SET v_cols = REPLACE(REGEXP_REPLACE(REGEXP_REPLACE(LOWER(COALESCE(NULLIF(prm_order, ''), 'gdocid')), '([a-z0-9_]+) (asc|desc)(,|$)', 'sd.`\\1` \\2\\3'),
                                  '(^|,)([a-z0-9_]+)(?=,|$)',
                                  CONCAT('\\1sd.`\\2` ', IF(LOWER(TRIM(COALESCE(prm_direction, ''))) IN ('desc', 'descending'), 'DESC', 'ASC'))),
                   ',', ', ');
  END IF;
  IF v_hits IS NOT NULL THEN
    -- ids read from sys_doc as integers
    SET v_sql = CONCAT('SELECT ', v_sel, ' FROM sys_doc sd WHERE ',
                       CASE WHEN v_hits = '' THEN 'FALSE' WHEN LOCATE(',', v_hits) = 0 THEN CONCAT('sd.gdocid = ', v_hits)
                            ELSE CONCAT('sd.gdocid IN (', v_hits, ') ORDER BY ', v_cols) END, ' LIMIT ?');
    EXECUTE IMMEDIATE v_sql USING v_limit;
    LEAVE body;
  END IF;
  -- The field's definition, the user's groups (group 0 for a user without
  -- any), the archives whose entries grant "list" and every bit of the
  -- mask, and whether any document entry could be the user's or one of
  -- his groups', as sp_search_general reads them, each in a statement
  -- without subqueries (a subquery costs about as much planning as a
  -- statement of its own). For "list" alone (no mask, the usual case) one
  -- entry that holds it is enough, so the entries are read without a sum
  -- per archive: the sum and its JSON object cost more than the rest of
  -- the search. A mask needs the sums.
  SET v_full = NULL, v_arcr = NULL, v_sql = NULL;
  IF v_fn IS NOT NULL THEN
    SELECT CONCAT(MIN(af.indextableid), ',', MAX(af.indextableid), ',', MIN(af.`type`)) INTO v_def
      FROM sys_addfields af WHERE af.fieldname = v_fn;
  END IF;
  SELECT IF(COUNT(*) = 0, '0', GROUP_CONCAT(gu.groupid)) INTO v_grp FROM sys_groupuser gu WHERE gu.userid = v_uid;
  IF v_need = 1 THEN
    -- (with the test for document entries: a statement fewer)
    SELECT GROUP_CONCAT(xs.arcid), EXISTS (SELECT 1 FROM sys_docxs dx WHERE dx.userid IN (0, v_uid)) INTO v_full, v_docxs
      FROM sys_arcxs xs
     WHERE (xs.rights & 1) = 1 AND (xs.userid = v_uid OR (xs.userid = 0 AND FIND_IN_SET(xs.groupid, v_grp) > 0));
  ELSE
    -- the rights of each archive: its entries' bits combined, for the
    -- documents whose own entries add the missing ones
    SELECT GROUP_CONCAT(IF((a.r & v_need) = v_need, a.arcid, NULL)), JSON_OBJECTAGG(a.arcid, a.r)
      INTO v_full, v_arcr
      FROM (SELECT xs.arcid, BIT_OR(COALESCE(xs.rights + 0, 0)) AS r FROM sys_arcxs xs
             WHERE xs.userid = v_uid OR (xs.userid = 0 AND FIND_IN_SET(xs.groupid, v_grp) > 0)
             GROUP BY xs.arcid) a;
  END IF;
  IF v_need <> 1 THEN
    SET v_docxs = EXISTS (SELECT 1 FROM sys_docxs dx WHERE dx.userid IN (0, v_uid));
  END IF;
  -- a field of several index tables or an unknown one, and more groups or
  -- entries than a list holds: the general reading (which refuses what
  -- it must)
  IF GREATEST(COALESCE(CHAR_LENGTH(v_arcr), 0), COALESCE(CHAR_LENGTH(v_full), 0), CHAR_LENGTH(v_grp))
       >= @@SESSION.group_concat_max_len
      OR v_fn IS NOT NULL AND NOT COALESCE(SUBSTRING_INDEX(v_def, ',', 1) = SUBSTRING_INDEX(SUBSTRING_INDEX(v_def, ',', 2), ',', -1), FALSE) THEN
    LEAVE usual;
  END IF;

  -- A MATCH that must hold, without an index field, for a user without
  -- document entries, in one of the usual column lists and the order of
  -- the ids: a fixed statement per mode, which a statement built as text
  -- would prepare anew on every search; beside the document filters
  -- those of sp_search_match (the rest as the built statement below)
  IF v_ftx AND v_fn IS NULL AND NOT v_docxs AND v_cols = 'sd.`gdocid` ASC'
      AND v_sel IN ('sd.`gdocid`, sd.`docname`, sd.`docdate`', 'sd.`gdocid`, sd.`arcid`, sd.`docname`, sd.`docdate`')
      AND CAST(REPLACE(COALESCE(prm_arcid, ''), ' ', '') AS BINARY) REGEXP '^((0|[1-9][0-9]*)(,(0|[1-9][0-9]*))*)?\\z' THEN
    -- (the archive ids without a leading zero, as FIND_IN_SET compares them)
    SET v_high = REPLACE(COALESCE(prm_arcid, ''), ' ', '');
    BEGIN
      -- without sys_doctxt: the general reading (nothing was sent)
      DECLARE CONTINUE HANDLER FOR SQLSTATE '42S02' SET v_ftx = NULL;
      SET v_full = COALESCE(v_full, '');
      IF v_filters IS NOT NULL THEN
        -- (the filters' conditions cost their share on every execution:
        -- a statement apart)
        CALL sp_search_match(prm_ftx, CASE WHEN prm_natural_mode = 1 THEN 1 WHEN prm_boolean_mode = 1 THEN 2
                                           WHEN prm_with_query_expansion = 1 THEN 3 ELSE 1 END,
          v_sel <> 'sd.`gdocid`, sd.`docname`, sd.`docdate`', v_limit, v_full, v_high, prm_searchuserid,
          prm_searchuser_negated, prm_searchdate, prm_searchdate_high, prm_searchdate_negated, prm_checkout, prm_state,
          prm_notstate, prm_docname, prm_docname_negated, prm_searchdatetype, prm_filetype, prm_filetype_negated);
      ELSEIF v_sel = 'sd.`gdocid`, sd.`docname`, sd.`docdate`' THEN
        CASE WHEN prm_natural_mode = 1 OR COALESCE(prm_boolean_mode, 0) <> 1 AND COALESCE(prm_with_query_expansion, 0) <> 1 THEN
          SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
           WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (prm_ftx IN NATURAL LANGUAGE MODE)
             AND FIND_IN_SET(sd.arcid, v_full) > 0 AND (v_high = '' OR FIND_IN_SET(sd.arcid, v_high) > 0)
           ORDER BY sd.gdocid LIMIT v_limit;
        WHEN prm_boolean_mode = 1 THEN
          SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
           WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (prm_ftx IN BOOLEAN MODE)
             AND FIND_IN_SET(sd.arcid, v_full) > 0 AND (v_high = '' OR FIND_IN_SET(sd.arcid, v_high) > 0)
           ORDER BY sd.gdocid LIMIT v_limit;
        ELSE
          SELECT sd.gdocid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
           WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (prm_ftx WITH QUERY EXPANSION)
             AND FIND_IN_SET(sd.arcid, v_full) > 0 AND (v_high = '' OR FIND_IN_SET(sd.arcid, v_high) > 0)
           ORDER BY sd.gdocid LIMIT v_limit;
        END CASE;
      ELSE
        CASE WHEN prm_natural_mode = 1 OR COALESCE(prm_boolean_mode, 0) <> 1 AND COALESCE(prm_with_query_expansion, 0) <> 1 THEN
          SELECT sd.gdocid, sd.arcid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
           WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (prm_ftx IN NATURAL LANGUAGE MODE)
             AND FIND_IN_SET(sd.arcid, v_full) > 0 AND (v_high = '' OR FIND_IN_SET(sd.arcid, v_high) > 0)
           ORDER BY sd.gdocid LIMIT v_limit;
        WHEN prm_boolean_mode = 1 THEN
          SELECT sd.gdocid, sd.arcid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
           WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (prm_ftx IN BOOLEAN MODE)
             AND FIND_IN_SET(sd.arcid, v_full) > 0 AND (v_high = '' OR FIND_IN_SET(sd.arcid, v_high) > 0)
           ORDER BY sd.gdocid LIMIT v_limit;
        ELSE
          SELECT sd.gdocid, sd.arcid, sd.docname, sd.docdate FROM sys_doctxt dt JOIN sys_doc sd ON sd.gdocid = dt.gdocid
           WHERE MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (prm_ftx WITH QUERY EXPANSION)
             AND FIND_IN_SET(sd.arcid, v_full) > 0 AND (v_high = '' OR FIND_IN_SET(sd.arcid, v_high) > 0)
           ORDER BY sd.gdocid LIMIT v_limit;
        END CASE;
      END IF;
    END;
    IF v_ftx IS NULL THEN
      LEAVE usual;
    END IF;
    LEAVE body;
  END IF;

  -- the field's condition; $[0] is the user, the values follow (an
  -- invalid date of the filters is refused first, as the general reading
  -- refuses it before the field's values)
  SET v_args = JSON_ARRAY(v_uid);
  IF v_fn IS NOT NULL THEN
    IF v_filters IS NOT NULL THEN
      -- (v_hits is free here; DO would let the function's failure pass;
      -- a text equal to '' is no date, as the general reading skips it)
      SET v_hits = IF(COALESCE(prm_searchdate, '') = '', NULL, sp_search_day(prm_searchdate)),
          v_hits = IF(COALESCE(prm_searchdate_high, '') = '', NULL, sp_search_day(prm_searchdate_high)),
          v_hits = NULL;
    END IF;
    SET v_sql = SUBSTRING_INDEX(v_def, ',', 1);
    SET v_def = SUBSTRING_INDEX(v_def, ',', -1),
        v_fn = CONCAT('dx', v_sql, '.`', v_fn, '`'),
        v_sql = CONCAT(' LEFT JOIN `sys_docidx_', v_sql, '` dx', v_sql, ' ON dx', v_sql, '.gdocid = sd.gdocid');
    IF v_def IN (1, 12) THEN
      -- dates by day
      SET v_args = JSON_ARRAY_APPEND(JSON_ARRAY_APPEND(v_args, '$', sp_search_day(v_val)), '$',
                                     COALESCE(sp_search_day(NULLIF(v_high, '')), sp_search_day(v_val)) + INTERVAL 1 DAY);
      SET v_cond = CONCAT(v_fn, ' >= CAST(JSON_VALUE(@sp_search_args, ''$[1]'') AS DATE) AND ',
                          v_fn, ' < CAST(JSON_VALUE(@sp_search_args, ''$[2]'') AS DATE)');
    ELSEIF v_def IN (6, 7, 8) THEN
      IF NOT CAST(v_val AS BINARY) REGEXP '^-?[0-9]{1,30}([.][0-9]{1,30})?\\z'
          OR NOT CAST(v_high AS BINARY) REGEXP '^(-?[0-9]{1,30}([.][0-9]{1,30})?)?\\z' THEN
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search: invalid number for an index field';
      END IF;
      SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_val);
      SET v_cond = CONCAT(v_fn, IF(v_high <> '', ' BETWEEN ', ' = '), 'CAST(JSON_VALUE(@sp_search_args, ''$[1]'') AS DECIMAL(65,30))');
      IF v_high <> '' THEN
        SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_high);
        SET v_cond = CONCAT(v_cond, ' AND CAST(JSON_VALUE(@sp_search_args, ''$[2]'') AS DECIMAL(65,30))');
      END IF;
    ELSEIF v_high <> '' THEN
      SET v_args = JSON_ARRAY_APPEND(JSON_ARRAY_APPEND(v_args, '$', v_val), '$', v_high);
      SET v_cond = CONCAT(v_fn, ' BETWEEN CONVERT(JSON_VALUE(@sp_search_args, ''$[1]'') USING utf8mb4) COLLATE utf8mb4_unicode_ci',
                          ' AND CONVERT(JSON_VALUE(@sp_search_args, ''$[2]'') USING utf8mb4) COLLATE utf8mb4_unicode_ci');
    ELSE
      SET v_args = JSON_ARRAY_APPEND(v_args, '$', IF(v_val REGEXP '[*?]',
        REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(v_val, '\\', '\\\\'), '%', '\\%'), '_', '\\_'), '*', '%'), '?', '_'), v_val));
      SET v_cond = CONCAT(v_fn, IF(v_val REGEXP '[*?]', ' LIKE ', ' = '),
                          'CONVERT(JSON_VALUE(@sp_search_args, ''$[1]'') USING utf8mb4) COLLATE utf8mb4_unicode_ci');
    END IF;
    SET v_cond = IF(LOWER(TRIM(SUBSTRING_INDEX(v_first, v_sep, -1))) IN ('true', '1'),
                    CONCAT(' AND NOT COALESCE((', v_cond, '), FALSE)'), CONCAT(' AND (', v_cond, ')'));
  END IF;

  IF v_filters IS NOT NULL THEN
    CALL sp_search_usual_filters(prm_searchuserid, prm_searchuser_negated, prm_searchdate, prm_searchdate_high,
      prm_searchdate_negated, prm_checkout, prm_state, prm_notstate, prm_docname, prm_docname_negated,
      prm_searchdatetype, prm_filetype, prm_filetype_negated, v_args, v_filters);
  END IF;

  -- A MATCH that must hold: the text rows joined inner, which the
  -- full-text index finds (as the general reading joins them); without
  -- sys_doctxt the general reading searches sys_doc's texts, which the
  -- statement's failure to open it shows (a probe of the table first
  -- would cost a statement on every such search).
  IF v_ftx THEN
    SET v_args = JSON_ARRAY_APPEND(v_args, '$', prm_ftx);
    SET v_sql = CONCAT(' JOIN sys_doctxt dt ON dt.gdocid = sd.gdocid', COALESCE(v_sql, '')),
        v_cond = CONCAT(v_cond, ' AND MATCH (dt.doctxt, dt.doctags, dt.fieldtxt, dt.annotxt) AGAINST (',
          'CONVERT(JSON_VALUE(@sp_search_args, ''$[', JSON_LENGTH(v_args) - 1, ']'') USING utf8mb4) COLLATE utf8mb4_unicode_ci',
          CASE WHEN prm_natural_mode = 1 THEN ' IN NATURAL LANGUAGE MODE'
               WHEN prm_boolean_mode = 1 THEN ' IN BOOLEAN MODE'
               WHEN prm_with_query_expansion = 1 THEN ' WITH QUERY EXPANSION'
               ELSE ' IN NATURAL LANGUAGE MODE' END, ')');
  END IF;

  -- the rights: an archive that grants them all (its id read from
  -- sys_arcxs as an integer), or together with the document's own entries
  SET v_full = IF(COALESCE(v_full, '') = '', 'FALSE', CONCAT('sd.arcid IN (', v_full, ')'));
  IF v_docxs THEN
    SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_need);
    SET v_val = CONCAT('CAST(JSON_VALUE(@sp_search_args, ''$[', JSON_LENGTH(v_args) - 1, ']'') AS UNSIGNED)'),
        v_high = 'CAST(JSON_VALUE(@sp_search_args, ''$[0]'') AS SIGNED)';
    SET v_full = CONCAT('(', v_full, ' OR ((',
      IF(v_arcr IS NULL, '0', 'COALESCE(CAST(JSON_VALUE(@sp_search_arcr, CONCAT(''$."'', sd.arcid, ''"'')) AS UNSIGNED), 0)'),
      ' | COALESCE((SELECT BIT_OR(COALESCE(x.rights + 0, 0)) FROM sys_docxs x WHERE x.gdocid = sd.gdocid',
      ' AND (x.userid = ', v_high, ' OR (x.userid = 0 AND x.groupid IN (SELECT gu.groupid FROM sys_groupuser gu',
      ' WHERE gu.userid = ', v_high, ' UNION ALL SELECT 0 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM sys_groupuser g0',
      ' WHERE g0.userid = ', v_high, ')) AND NOT EXISTS (SELECT 1 FROM sys_group xg',
      ' WHERE xg.groupid = x.groupid AND (xg.flags & 2) <> 0)))), 0)) & ', v_val, ') = ', v_val, ')');
    SET @sp_search_arcr = v_arcr;
  END IF;

  -- the archives of prm_arcid, each a bound value
  SET v_high = REPLACE(COALESCE(prm_arcid, ''), ' ', '');
  IF LOCATE(',', v_high) > 0 THEN
    SET v_val = JSON_LENGTH(v_args);
    SET v_args = JSON_MERGE_PRESERVE(v_args, CONCAT('["', REPLACE(v_high, ',', '","'), '"]'));
    SET v_high = CONCAT(' AND sd.arcid IN (', REGEXP_REPLACE(v_high, '[0-9]+', 'CAST(JSON_VALUE(@sp_search_args, ''$[#]'') AS SIGNED)'), ')');
    WHILE LOCATE('#', v_high) > 0 DO
      SET v_high = INSERT(v_high, LOCATE('#', v_high), 1, v_val), v_val = v_val + 1;
    END WHILE;
  ELSEIF v_high <> '' THEN
    -- one archive, the usual case
    SET v_args = JSON_ARRAY_APPEND(v_args, '$', v_high),
        v_high = CONCAT(' AND sd.arcid IN (CAST(JSON_VALUE(@sp_search_args, ''$[', JSON_LENGTH(v_args) - 1, ']'') AS SIGNED))');
  END IF;

  SET @sp_search_args = v_args;
  SET v_sql = CONCAT('SELECT ', v_sel, ' FROM sys_doc sd', COALESCE(v_sql, ''), ' WHERE ', v_full,
                     v_high, ' AND (TRUE', v_cond, COALESCE(v_filters, ''), ') ORDER BY ', v_cols, ' LIMIT ?');
  BEGIN
    -- a table that is missing (the text table, or the index table that a
    -- field names) fails the statement before any row is sent: the
    -- general reading answers, and refuses what it must
    DECLARE CONTINUE HANDLER FOR SQLSTATE '42S02' SET v_sql = NULL;
    EXECUTE IMMEDIATE v_sql USING v_limit;
  END;
  SET @sp_search_args = NULL, @sp_search_arcr = NULL;
  IF v_sql IS NOT NULL THEN
    LEAVE body;
  END IF;
  END;
  END usual;

  -- every other search
  CALL sp_search_general(prm_searchtype, prm_arcid, prm_order, prm_direction, prm_limit, prm_userid, prm_searchuserid,
    prm_searchuser, prm_searchuser_negated, prm_sqlwhere_only, prm_sqlwhere, prm_sqlwhere_operator, prm_ftx,
    prm_ftx_negated, prm_matchagainst, prm_natural_mode, prm_boolean_mode, prm_with_query_expansion,
    prm_ftx_fields, prm_selected_cols, prm_addfield_xml, prm_stsfield_xml, prm_count, prm_searchdate,
    prm_searchdate_high, prm_searchdate_negated, prm_checkout, prm_state, prm_notstate, prm_searchgroupid,
    prm_searchgroup, prm_searchgroup_negated, prm_gdocid, prm_gdocid_with_symlink, prm_refsearch,
    prm_refsearch_negated, prm_timref, prm_resubdate, prm_resubdate_high, prm_resubalarm, prm_resubalarm_high,
    prm_resubstate, prm_resubuserid, prm_resubuserid_negated, prm_resubcontrollerid,
    prm_resubcontrollerid_negated, prm_resubdate_negated, prm_resubalarm_negated, prm_docname,
    prm_docname_negated, prm_grouplist, prm_searchdatetype, prm_filetype, prm_filetype_negated, prm_resub,
    prm_resubstate_negated, prm_resubuserid_list, prm_abo_userid, prm_resubnotstate, prm_userlist,
    prm_resub_negated, prm_rightsmask, prm_groupby);
END//

DELIMITER ;
