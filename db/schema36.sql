-- Archive database, schema 36: one set of sys_ tables for all archives.
--
-- Load into an empty database created with
--   CREATE DATABASE <name> CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
-- then load sp_search.sql. The server expects sql_mode without
-- ONLY_FULL_GROUP_BY, NO_BACKSLASH_ESCAPES, ANSI_QUOTES and NO_ZERO_DATE
-- (see scripts/mariadb.sh).
--
-- Conventions of this file:
-- * No foreign keys, views or triggers: documents are deleted parent first,
--   history rows outlive their documents and gdocid 0 marks administrator
--   entries.
-- * Ids the server allocates itself as max()+1 (userid, groupid, arcid,
--   addfieldid, stateid) are plain INT keys, not AUTO_INCREMENT, so that an
--   explicit 0 is stored as 0.
-- * Column order matters where the server reads rows by position; those
--   tables say so. Elsewhere columns are read by name.
-- * Columns no statement writes (change times) are maintained by defaults.
-- * SET columns: member order gives the bit values (first member = 1).
-- * Every reserved or keyword-like column name is quoted.

SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci;

-- Archive tree: stores (type 0) and archives (type 1). Read by position
-- (first eleven columns). flags bit 2 = deleted. No columns named rights,
-- userid or groupid: a select * joined with sys_arcxs reads those by name.
CREATE TABLE sys_arc (
  arcid       INT NOT NULL,
  lgrid       INT NOT NULL DEFAULT 0,
  arcname     VARCHAR(255) NULL,
  tblname     VARCHAR(64) NULL,
  flags       INT UNSIGNED NOT NULL DEFAULT 1,
  backpic     VARCHAR(255) NULL,
  icon        INT NULL DEFAULT 0,
  `type`      INT NOT NULL DEFAULT 1,
  options     INT NOT NULL DEFAULT 0,
  defdocname  VARCHAR(255) NULL,
  storageid   INT NOT NULL DEFAULT 0,
  duration    INT NULL,
  `interval`  VARCHAR(1) NULL,
  PRIMARY KEY (arcid),
  KEY ix_arc_parent (lgrid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Archive rights per user (groupid 0) or group (userid 0). The rights set
-- has the 22 archive rights in bit order; it is read as rights+0 and
-- written as a number. The unique key carries the insert-or-update.
CREATE TABLE sys_arcxs (
  arcxsid  INT NOT NULL AUTO_INCREMENT,
  arcid    INT NOT NULL,
  userid   INT NOT NULL DEFAULT 0,
  groupid  INT NOT NULL DEFAULT 0,
  rights   SET('list','read','modify','write','mail','print','link','import','history',
               'move','awrite','aread','amodify','apwrite','apread','wfbreak','logread',
               'admin','delete','export','revsave','apmodify') NULL,
  PRIMARY KEY (arcxsid),
  UNIQUE KEY uq_arcxs (arcid, userid, groupid),
  KEY ix_arcxs_user (userid),
  KEY ix_arcxs_group (groupid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per document. The four text columns live in sys_doctxt; they are
-- kept here too for databases without sys_doctxt and for the import
-- program, which writes them here. docstate_<n> columns are added in order
-- by the administration as state fields are created.
CREATE TABLE sys_doc (
  gdocid           BIGINT NOT NULL AUTO_INCREMENT,
  arcid            INT NOT NULL DEFAULT 0,
  userid           INT NULL DEFAULT 1,
  docdate          DATETIME NULL,
  docname          VARCHAR(255) NULL,
  filename         VARCHAR(255) NULL,
  filetype         VARCHAR(32) NULL,
  docloc           VARCHAR(1024) NULL,
  oriloc           VARCHAR(1024) NULL,
  extloc           VARCHAR(1024) NULL,
  srcloc           VARCHAR(1024) NULL,
  pagecount        INT NOT NULL DEFAULT 0,
  sha1             VARCHAR(64) NULL,
  checkout         INT NULL,
  editmode         INT NOT NULL DEFAULT 0,
  modified         DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  modified_userid  INT NULL,
  expired          DATETIME NULL,
  expired_userid   INT NULL,
  expired_setby    INT NULL,
  expired_flags    TINYINT NULL,
  doctxt           LONGTEXT NULL,
  doctags          MEDIUMTEXT NULL,
  fieldtxt         MEDIUMTEXT NULL,
  annotxt          MEDIUMTEXT NULL,
  docstate_0       BIGINT(20) UNSIGNED NULL DEFAULT 0,
  PRIMARY KEY (gdocid),
  KEY ix_doc_arc (arcid),
  KEY ix_doc_arc_date (arcid, docdate),
  KEY ix_doc_checkout (checkout),
  KEY ix_doc_expired (expired),
  KEY ix_doc_expflags (expired_flags)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Texts of a document for the full-text search; one row per document.
-- The first column is a row key (never zero for an existing row).
CREATE TABLE sys_doctxt (
  doctxtid  BIGINT NOT NULL AUTO_INCREMENT,
  gdocid    BIGINT NOT NULL,
  doctxt    LONGTEXT NULL,
  doctags   MEDIUMTEXT NULL,
  fieldtxt  MEDIUMTEXT NULL,
  annotxt   MEDIUMTEXT NULL,
  PRIMARY KEY (doctxtid),
  UNIQUE KEY uq_doctxt_gdocid (gdocid),
  FULLTEXT KEY ft_doctxt (doctxt, doctags, fieldtxt, annotxt)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Document rights and user-to-user grants (src_userid grants to userid).
CREATE TABLE sys_docxs (
  docxsid     BIGINT NOT NULL AUTO_INCREMENT,
  gdocid      BIGINT NOT NULL,
  arcid       INT NOT NULL DEFAULT 0,
  userid      INT NOT NULL DEFAULT 0,
  groupid     INT NOT NULL DEFAULT 0,
  src_userid  INT NOT NULL DEFAULT 0,
  rights      SET('list','read','modify','write','mail','print','link','import','history',
                  'move','awrite','aread','amodify','apwrite','apread','wfbreak','logread',
                  'admin','delete','export','revsave','apmodify') NULL,
  PRIMARY KEY (docxsid),
  UNIQUE KEY uq_docxs (gdocid, src_userid, userid, groupid),
  KEY ix_docxs_user (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Index-field values, table 0. Further tables sys_docidx_1, ... and the
-- add_<fieldid> columns are created by the administration with the same
-- statement shape: ALTER TABLE `sys_docidx_<n>` LOCK = SHARED,
-- ADD COLUMN `add_<id>` <type> NULL. utf8mb4 rather than utf8mb3 so that
-- every text the connection can carry is storable.
CREATE TABLE `sys_docidx_0` (
  `docidxid` BIGINT(20) NOT NULL AUTO_INCREMENT,
  `gdocid` BIGINT(20) NOT NULL,
  `modified` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`docidxid`),
  UNIQUE INDEX uq_gdocid (gdocid)
) ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Stored searches: type 0 global, 1 local, 2 history; one row per
-- (type, user, group).
CREATE TABLE sys_bookmarks (
  bookmarkid  INT NOT NULL AUTO_INCREMENT,
  `type`      INT NOT NULL,
  userid      INT NOT NULL DEFAULT 0,
  groupid     INT NOT NULL DEFAULT 0,
  `name`      VARCHAR(255) NULL,
  bookmark    MEDIUMTEXT NULL,
  PRIMARY KEY (bookmarkid),
  UNIQUE KEY uq_bookmarks (`type`, userid, groupid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- State-field definitions; read by position in this order.
-- `function` holds the function number (1 time ... 6 lifecycle).
CREATE TABLE sys_statefields (
  stateid        INT NOT NULL,
  displayname    VARCHAR(255) NULL,
  bitmask        BIGINT NOT NULL DEFAULT 0,
  addfieldid     INT NULL DEFAULT 0,
  `function`     INT NULL DEFAULT 0,
  indexcolumnid  INT NOT NULL DEFAULT 0,
  flags          SET('enabled','deleted','dlm') NULL,
  PRIMARY KEY (stateid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- State-field assignments and rights per archive (same shape as
-- sys_addfieldxs).
CREATE TABLE sys_statefieldxs (
  xsid     INT NOT NULL AUTO_INCREMENT,
  arcid    INT NOT NULL,
  fieldid  INT NOT NULL,
  userid   INT NOT NULL DEFAULT 0,
  groupid  INT NOT NULL DEFAULT 0,
  pos      INT NOT NULL DEFAULT 0,
  rights   SET('read','write','modify') NULL,
  PRIMARY KEY (xsid),
  UNIQUE KEY uq_statefieldxs (arcid, fieldid, userid, groupid),
  KEY ix_statefieldxs_field (fieldid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Index-field definitions; fieldname (add_<id>) is also the column name in
-- sys_docidx_<indextableid>.
CREATE TABLE sys_addfields (
  addfieldid    INT NOT NULL,
  fieldname     VARCHAR(64) NOT NULL,
  displayname   VARCHAR(255) NULL,
  `type`        INT NOT NULL,
  items         MEDIUMTEXT NULL,
  `mode`        INT NOT NULL DEFAULT 0,
  options       INT NOT NULL DEFAULT 0,
  checkprogram  VARCHAR(1024) NULL,
  values_query  MEDIUMTEXT NULL,
  indextableid  INT NOT NULL DEFAULT 0,
  flags         SET('enabled','deleted','dlm') NULL,
  description   TEXT NULL,
  PRIMARY KEY (addfieldid),
  KEY ix_addfields_name (fieldname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Index-field assignments and rights per archive.
CREATE TABLE sys_addfieldxs (
  xsid     INT NOT NULL AUTO_INCREMENT,
  arcid    INT NOT NULL,
  fieldid  INT NOT NULL,
  userid   INT NOT NULL DEFAULT 0,
  groupid  INT NOT NULL DEFAULT 0,
  pos      INT NOT NULL DEFAULT 0,
  rights   SET('read','write','modify') NULL,
  PRIMARY KEY (xsid),
  UNIQUE KEY uq_addfieldxs (arcid, fieldid, userid, groupid),
  KEY ix_addfieldxs_field (fieldid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Link names of documents; one row per (document, name).
CREATE TABLE sys_doclink (
  refid    INT NOT NULL AUTO_INCREMENT,
  gdocid   BIGINT NOT NULL,
  refname  VARCHAR(255) NOT NULL,
  userid   INT NOT NULL DEFAULT 0,
  reftype  INT NOT NULL DEFAULT 0,
  reflink  VARCHAR(255) NULL,
  PRIMARY KEY (refid),
  UNIQUE KEY uq_doclink (gdocid, refname),
  KEY ix_doclink_name (refname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Cleared when a profile's engine is disposed; no statement names a column.
CREATE TABLE sys_queue (
  id  INT NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE sys_garbage (
  id  INT NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE sys_duplicates (
  id  INT NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- History records: exactly these eight columns in this order (the history
-- reader selects sys_history.* followed by sys_user's userid and username
-- and takes the username as the tenth column). Values up to 65,536 characters.
CREATE TABLE sys_history (
  historyid  BIGINT NOT NULL AUTO_INCREMENT,
  gdocid     BIGINT NOT NULL DEFAULT 0,
  userid     INT NOT NULL DEFAULT 1,
  tstamp     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  taskid     INT NOT NULL,
  value1     MEDIUMTEXT NULL,
  value2     MEDIUMTEXT NULL,
  value3     MEDIUMTEXT NULL,
  PRIMARY KEY (historyid),
  KEY ix_history_doc (gdocid, tstamp),
  KEY ix_history_task (taskid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Users, in this column order (userid, username first). flags bits:
-- enabled 1, deleted 2, from directory 4, administrator 8, superior 16,
-- must change password 32. username is not unique: deleted and directory
-- users keep their names. role holds archive-right bits.
CREATE TABLE sys_user (
  userid       INT NOT NULL,
  username     VARCHAR(255) NOT NULL,
  userpass     VARCHAR(255) NULL,
  usermail     VARCHAR(255) NULL,
  flags        SET('enabled','deleted','from_ad','admin','superior','must_change_pass')
               NOT NULL DEFAULT '',
  displayname  VARCHAR(255) NULL,
  `role`       SET('list','read','modify','write','mail','print','link','import','history',
                   'move','awrite','aread','amodify','apwrite','apread','wfbreak','logread',
                   'admin','delete','export','revsave','apmodify') NOT NULL DEFAULT '',
  PRIMARY KEY (userid),
  KEY ix_user_name (username),
  KEY ix_user_display (displayname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Groups, in this column order. flags bits: enabled 1, deleted 2, from
-- directory 4.
CREATE TABLE sys_group (
  groupid    INT NOT NULL,
  groupname  VARCHAR(255) NULL,
  `role`     SET('list','read','modify','write','mail','print','link','import','history',
                 'move','awrite','aread','amodify','apwrite','apread','wfbreak','logread',
                 'admin','delete','export','revsave','apmodify') NOT NULL DEFAULT '',
  flags      SET('enabled','deleted','from_ad') NOT NULL DEFAULT '',
  adpath     VARCHAR(1024) NULL,
  email      VARCHAR(255) NULL,
  PRIMARY KEY (groupid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Direct group memberships; every user also has a row for group 0.
CREATE TABLE sys_groupuser (
  groupid  INT NOT NULL,
  userid   INT NOT NULL,
  PRIMARY KEY (groupid, userid),
  KEY ix_groupuser_user (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Superiors and their staff, one row per pair.
CREATE TABLE sys_superior (
  sup_userid  INT NOT NULL,
  inf_userid  INT NOT NULL,
  PRIMARY KEY (sup_userid, inf_userid),
  KEY ix_superior_inf (inf_userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Resubmissions, one row per recipient; 16 columns read by position.
-- status bits: 2 in progress, 4 done, 8 check-back, 16 forwarded.
CREATE TABLE sys_timer (
  timid        INT NOT NULL AUTO_INCREMENT,
  timref       INT NOT NULL DEFAULT 0,
  gdocid       BIGINT NOT NULL,
  groupid      INT NOT NULL DEFAULT 0,
  userid_work  INT NOT NULL,
  userid_shed  INT NOT NULL DEFAULT 0,
  `status`     INT NOT NULL DEFAULT 0,
  `date`       DATETIME NULL,
  alarm        DATETIME NULL,
  options      INT NOT NULL DEFAULT 0,
  info         VARCHAR(1024) NULL,
  `comment`    TEXT NULL,
  wfid         VARCHAR(255) NOT NULL DEFAULT '0',
  required     INT NOT NULL DEFAULT 0,
  histid       INT NOT NULL DEFAULT 0,
  modified     DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (timid),
  KEY ix_timer_doc (gdocid),
  KEY ix_timer_doc_status (gdocid, `status`),
  KEY ix_timer_ref (timref),
  KEY ix_timer_work (userid_work, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Forward/check-back history of resubmissions; read by position.
CREATE TABLE sys_timerhist (
  histid    INT NOT NULL AUTO_INCREMENT,
  timref    INT NOT NULL,
  groupid   INT NOT NULL DEFAULT 0,
  userid    INT NOT NULL,
  shedid    INT NOT NULL DEFAULT 0,
  options   INT NOT NULL DEFAULT 0,
  wfid      VARCHAR(255) NULL,
  required  INT NOT NULL DEFAULT 0,
  prevhist  INT NOT NULL DEFAULT 0,
  PRIMARY KEY (histid),
  KEY ix_timerhist_ref (timref)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Absences: userid_src is away from `start` to `end` (whole days),
-- userid_dst substitutes. Read by position.
CREATE TABLE sys_holiday (
  holid       INT NOT NULL AUTO_INCREMENT,
  userid_src  INT NOT NULL,
  userid_dst  INT NOT NULL,
  `start`     DATE NOT NULL,
  `end`       DATE NOT NULL,
  PRIMARY KEY (holid),
  KEY ix_holiday_src (userid_src),
  KEY ix_holiday_dst (userid_dst)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Annotation layers (layer 0 public, else the owner's user id); read by
-- position. Not unique per (document, page, layer): the import program
-- inserts without a look-up.
CREATE TABLE sys_annotations (
  annoid    BIGINT NOT NULL AUTO_INCREMENT,
  gdocid    BIGINT NOT NULL,
  layer     INT NOT NULL DEFAULT 0,
  page      INT NOT NULL,
  modified  DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  iev       LONGBLOB NULL,
  PRIMARY KEY (annoid),
  KEY ix_annotations_doc (gdocid, page, layer)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Comments; read by position, newest first.
CREATE TABLE sys_com (
  commentid  INT NOT NULL AUTO_INCREMENT,
  gdocid     BIGINT NOT NULL,
  userid     INT NOT NULL,
  tstamp     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `comment`  TEXT NULL,
  PRIMARY KEY (commentid),
  KEY ix_com_doc (gdocid, tstamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Optional: content-server entries; read by position.
CREATE TABLE sys_sap (
  sapid         INT NOT NULL AUTO_INCREMENT,
  gdocid        BIGINT NOT NULL,
  contrep       VARCHAR(64) NULL,
  docid         VARCHAR(255) NULL,
  compid        VARCHAR(64) NULL,
  docprot       VARCHAR(16) NULL,
  docstatus     VARCHAR(16) NULL,
  tstampc       VARCHAR(32) NULL,
  tstampm       VARCHAR(32) NULL,
  content_path  VARCHAR(1024) NULL,
  content_type  VARCHAR(255) NULL,
  `charset`     VARCHAR(32) NULL,
  `version`     VARCHAR(16) NULL,
  PRIMARY KEY (sapid),
  KEY ix_sap_doc (gdocid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Optional: version-control entries; read by position in this order.
CREATE TABLE sys_svn (
  svnid         INT NOT NULL AUTO_INCREMENT,
  gdocid        BIGINT NOT NULL,
  svn_link      VARCHAR(1024) NULL,
  svn_version   INT NULL,
  svn_revision  INT NULL,
  svn_date      DATETIME NULL,
  svn_info      TEXT NULL,
  svn_userid    INT NULL,
  PRIMARY KEY (svnid),
  KEY ix_svn_doc (gdocid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Subscriptions, one per (document, user).
CREATE TABLE sys_abo (
  aboid   INT NOT NULL AUTO_INCREMENT,
  gdocid  BIGINT NOT NULL,
  userid  INT NOT NULL,
  info    VARCHAR(1024) NULL,
  PRIMARY KEY (aboid),
  UNIQUE KEY uq_abo (gdocid, userid),
  KEY ix_abo_user (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Optional: retention rules (type 0 state field, 1 item of a list field,
-- 2 date field); smaller prio wins. `interval` is a code ('', d, w, m, y,
-- c), not an ENUM, so that unknown codes stay storable; `date` may be a
-- zero date.
CREATE TABLE sys_doclifecycle (
  id          INT NOT NULL AUTO_INCREMENT,
  `type`      INT NOT NULL,
  fieldid     INT NOT NULL,
  item        VARCHAR(255) NULL,
  duration    INT NULL,
  `interval`  VARCHAR(1) NULL,
  `date`      DATETIME NULL,
  prio        INT NULL,
  `mode`      INT NULL,
  PRIMARY KEY (id),
  KEY ix_doclifecycle_field (`type`, fieldid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Documents shown in further archives, one row per pair.
CREATE TABLE sys_symlink (
  gdocid  BIGINT NOT NULL,
  arcid   INT NOT NULL,
  PRIMARY KEY (gdocid, arcid),
  KEY ix_symlink_arc (arcid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Server settings and recalculation markers; names are not unique (a
-- leftover marker of the same name may exist).
CREATE TABLE sys_config (
  conid    INT NOT NULL AUTO_INCREMENT,
  `name`   VARCHAR(255) NOT NULL,
  `value`  TEXT NULL,
  PRIMARY KEY (conid),
  KEY ix_config_name (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Optional: workflow definitions (sys_wfd) and workflows in progress
-- (sys_workflow); identical layout, read by position.
CREATE TABLE sys_wfd (
  wfid               INT NOT NULL AUTO_INCREMENT,
  wfname             VARBINARY(255) NULL,
  wftype             INT NULL,
  wfprio             INT NULL,
  wftrigger          INT NULL,
  arcid              INT NULL,
  gdocid             BIGINT NULL,
  userid             INT NULL,
  groupid            INT NULL,
  importpath         VARBINARY(1024) NULL,
  tstamp             DATETIME NULL,
  created            DATETIME NULL,
  modified           DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  wfpre              VARCHAR(255) NULL,
  wforigin           VARCHAR(255) NULL,
  usr_counter        INT NULL,
  grp_counter        INT NULL,
  doc_counter        INT NULL,
  `status`           INT NULL,
  tasks              LONGTEXT NULL,
  `condition`        LONGTEXT NULL,
  else_tasks         LONGTEXT NULL,
  inherited_from     INT NULL DEFAULT 0,
  inherited_trigger  TEXT NULL,
  PRIMARY KEY (wfid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE sys_workflow LIKE sys_wfd;

-- Optional: naming rules and document classes.
CREATE TABLE sys_naming (
  namingid  INT NOT NULL AUTO_INCREMENT,
  title     VARCHAR(255) NULL,
  naming    LONGTEXT NULL,
  ref_docs  TEXT NULL,
  PRIMARY KEY (namingid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE sys_classes (
  id            INT NOT NULL AUTO_INCREMENT,
  classname     VARBINARY(255) NULL,
  class_rules   LONGBLOB NULL,
  naming_rules  LONGBLOB NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- First five columns read by position.
CREATE TABLE sys_classdocs (
  id        INT NOT NULL AUTO_INCREMENT,
  classid   INT NULL,
  doctext   LONGBLOB NULL,
  doctupel  BLOB NULL,
  gdocid    BIGINT NULL,
  PRIMARY KEY (id),
  KEY ix_classdocs_class (classid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Optional: accounting rows. sys_buchungscols names the columns of
-- sys_buchungsdaten shown in a grid; the data columns are installation
-- specific (two examples here).
CREATE TABLE sys_buchungscols (
  id        INT NOT NULL AUTO_INCREMENT,
  tblname   VARCHAR(64) NULL,
  gridname  VARCHAR(255) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE sys_buchungsdaten (
  idsys_buchungsdaten  INT NOT NULL AUTO_INCREMENT,
  gdocid               BIGINT NOT NULL,
  betrag               DECIMAL(15,2) NULL,
  konto                VARCHAR(32) NULL,
  PRIMARY KEY (idsys_buchungsdaten),
  KEY ix_buchungsdaten_doc (gdocid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Optional scratch table, only cleaned by the daily maintenance.
CREATE TABLE tmp_fullsql (
  id      INT NOT NULL AUTO_INCREMENT,
  tstamp  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY ix_fullsql_tstamp (tstamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
