-- Archive database, schema 35 (legacy layout): central sys_ tables plus one
-- set of per-archive tables per archive, named by the archive's table stem
-- (sys_arc.ARC_TBLName): arc_<stem>, hst_<stem>, com_<stem>, slw_<stem>,
-- sts_<stem>, cfg_<stem>. This file creates them for the stem a1; further
-- archives get copies of that structure (CREATE TABLE arc_<stem> LIKE
-- arc_a1, ...).
--
-- Load into an empty database created with
--   CREATE DATABASE <name> CHARACTER SET latin1 COLLATE latin1_german1_ci;
-- Schema 35 has no search procedure. Conventions as in schema36.sql.
-- Column names differ in case between readers (ARC_ID / arc_id); MariaDB
-- column names are case-insensitive, readers must match them that way too.

SET NAMES latin1 COLLATE latin1_german1_ci;

-- Archive tree. ARC_Name and ARC_TBLName are read as the 3rd and 4th column.
CREATE TABLE sys_arc (
  ARC_ID       INT NOT NULL,
  LGR_ID       INT NOT NULL DEFAULT 0,
  ARC_Name     VARCHAR(255) NULL,
  ARC_TBLName  VARCHAR(64) NULL,
  ARC_Enabled  INT NOT NULL DEFAULT 1,
  Icon         INT NULL DEFAULT 0,
  `Type`       INT NOT NULL DEFAULT 1,
  Arc_BackPic  VARCHAR(255) NULL,
  Options      INT NOT NULL DEFAULT 0,
  DefDocname   VARCHAR(255) NULL,
  PRIMARY KEY (ARC_ID)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Global document ids: exactly three columns (read by position together
-- with sys_arc.*). doc_id is set after the archive row exists.
CREATE TABLE sys_gdocid (
  gdoc_id  INT NOT NULL AUTO_INCREMENT,
  arc_id   INT NOT NULL,
  doc_id   INT NULL,
  PRIMARY KEY (gdoc_id),
  KEY ix_gdocid_doc (arc_id, doc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Users; read by position. Flags as in schema 36 (enabled 1, deleted 2,
-- from directory 4, administrator 8, superior 16, must change password 32).
CREATE TABLE sys_usr (
  usr_id      INT NOT NULL,
  usr_name    VARCHAR(255) NOT NULL,
  usr_pass    VARCHAR(255) NULL,
  usr_mail    VARCHAR(255) NULL,
  usr_unused  VARCHAR(255) NULL,
  Flags       SET('enabled','deleted','from_ad','admin','superior','must_change_pass')
              NOT NULL DEFAULT '',
  PRIMARY KEY (usr_id),
  KEY ix_usr_name (usr_name)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

CREATE TABLE sys_grp (
  grp_id    INT NOT NULL,
  grp_name  VARCHAR(255) NULL,
  PRIMARY KEY (grp_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

CREATE TABLE sys_grpusr (
  grp_id  INT NOT NULL,
  usr_id  INT NOT NULL,
  PRIMARY KEY (grp_id, usr_id),
  KEY ix_grpusr_user (usr_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Archive and document rights: the 22 archive rights in bit order.
CREATE TABLE sys_arcxs (
  arc_id  INT NOT NULL,
  usr_id  INT NOT NULL DEFAULT 0,
  grp_id  INT NOT NULL DEFAULT 0,
  rights  SET('list','read','modify','write','mail','print','link','import','history',
              'move','awrite','aread','amodify','apwrite','apread','wfbreak','logread',
              'admin','delete','export','revsave','apmodify') NULL,
  KEY ix_arcxs35_arc (arc_id),
  KEY ix_arcxs35_user (usr_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

CREATE TABLE sys_docxs (
  arc_id  INT NOT NULL,
  doc_id  INT NOT NULL,
  usr_id  INT NOT NULL DEFAULT 0,
  grp_id  INT NOT NULL DEFAULT 0,
  rights  SET('list','read','modify','write','mail','print','link','import','history',
              'move','awrite','aread','amodify','apwrite','apread','wfbreak','logread',
              'admin','delete','export','revsave','apmodify') NULL,
  KEY ix_docxs35_doc (arc_id, doc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Resubmissions of the old layout.
CREATE TABLE sys_timer (
  tim_id       INT NOT NULL AUTO_INCREMENT,
  tim_ref      INT NOT NULL DEFAULT 0,
  arc_id       INT NULL,
  doc_id       INT NULL,
  doc_titel    VARCHAR(255) NULL,
  grp_id       INT NOT NULL DEFAULT 0,
  usr_id_work  INT NULL,
  usr_id_shed  INT NULL,
  termin       DATETIME NULL,
  erinnerung   DATETIME NULL,
  info         VARCHAR(1024) NULL,
  wkommentar   TEXT NULL,
  optionen     INT NOT NULL DEFAULT 0,
  PRIMARY KEY (tim_id),
  KEY ix_timer35_doc (arc_id, doc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Link names; no unique key (moves insert whether or not the row exists).
CREATE TABLE sys_doclnk (
  arc_id    INT NOT NULL,
  doc_id    INT NOT NULL,
  ref_name  VARCHAR(255) NOT NULL,
  usr_id    INT NOT NULL DEFAULT 0,
  ref_type  INT NOT NULL DEFAULT 0,
  KEY ix_doclnk_doc (arc_id, doc_id),
  KEY ix_doclnk_name (ref_name)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Absences (the absent user is the second column).
CREATE TABLE sys_holyday (
  hol_id      INT NOT NULL AUTO_INCREMENT,
  usr_id_src  INT NOT NULL,
  usr_id_dst  INT NOT NULL,
  `START`     DATE NOT NULL,
  `END`       DATE NOT NULL,
  PRIMARY KEY (hol_id),
  KEY ix_holyday_dst (usr_id_dst)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

CREATE TABLE sys_superior (
  sup_userid  INT NOT NULL,
  inf_userid  INT NOT NULL,
  PRIMARY KEY (sup_userid, inf_userid)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Optional: content-server entries; columns 1 and 4-14 read by position.
CREATE TABLE sys_sap (
  sap_id        INT NOT NULL AUTO_INCREMENT,
  gdoc_id       INT NULL,
  doc_id        INT NULL,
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
  PRIMARY KEY (sap_id),
  KEY ix_sap35_doc (gdoc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Optional: version-control entries; columns 1 and 5-9 read by position.
CREATE TABLE sys_svn (
  SVN_ID        INT NOT NULL AUTO_INCREMENT,
  GDOC_ID       INT NULL,
  arc_id        INT NULL,
  doc_id        INT NULL,
  SVN_LINK      VARCHAR(1024) NULL,
  SVN_VERSION   INT NULL,
  SVN_REVISION  INT NULL,
  SVN_DATE      DATETIME NULL,
  SVN_INFO      TEXT NULL,
  PRIMARY KEY (SVN_ID),
  KEY ix_svn35_doc (GDOC_ID)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Optional: subscriptions (the columns of schema 36, by archive-local id).
CREATE TABLE sys_abo (
  abo_id  INT NOT NULL AUTO_INCREMENT,
  arc_id  INT NOT NULL,
  doc_id  INT NOT NULL,
  usr_id  INT NOT NULL,
  info    VARCHAR(1024) NULL,
  PRIMARY KEY (abo_id),
  UNIQUE KEY uq_abo35 (arc_id, doc_id, usr_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Check-outs: the lock id is generated; usr_id (5th) is the holder. One
-- lock per document, so that two check-outs cannot both succeed.
CREATE TABLE sys_doclock (
  lock_id  INT NOT NULL AUTO_INCREMENT,
  gdoc_id  INT NOT NULL,
  arc_id   INT NULL,
  doc_id   INT NULL,
  usr_id   INT NOT NULL,
  PRIMARY KEY (lock_id),
  UNIQUE KEY uq_doclock (gdoc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Optional: field (cfg_id, 0 = archive restricted) and state (sts_id, 0 =
-- default row) rights per user or group.
CREATE TABLE sys_cfgxs (
  arc_id  INT NOT NULL,
  cfg_id  INT NOT NULL DEFAULT 0,
  usr_id  INT NOT NULL DEFAULT 0,
  grp_id  INT NOT NULL DEFAULT 0,
  KEY ix_cfgxs_arc (arc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

CREATE TABLE sys_stsxs (
  arc_id  INT NOT NULL,
  sts_id  INT NOT NULL DEFAULT 0,
  usr_id  INT NOT NULL DEFAULT 0,
  grp_id  INT NOT NULL DEFAULT 0,
  KEY ix_stsxs_arc (arc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Optional in both schemas: naming rules and document classes.
CREATE TABLE sys_naming (
  namingid  INT NOT NULL AUTO_INCREMENT,
  title     VARCHAR(255) NULL,
  naming    LONGTEXT NULL,
  ref_docs  TEXT NULL,
  PRIMARY KEY (namingid)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

CREATE TABLE sys_classes (
  id            INT NOT NULL AUTO_INCREMENT,
  classname     VARBINARY(255) NULL,
  class_rules   LONGBLOB NULL,
  naming_rules  LONGBLOB NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

CREATE TABLE sys_classdocs (
  id        INT NOT NULL AUTO_INCREMENT,
  classid   INT NULL,
  doctext   LONGBLOB NULL,
  doctupel  BLOB NULL,
  gdocid    BIGINT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Per-archive tables of stem a1.

-- Documents of the archive, read by name; one further text column per
-- index field, named by cfg_<stem>.Feld_Name, is added with the field.
-- DOC_STATE bit 1 = in progress, bit 2^k = k-th row of sts_<stem>.
CREATE TABLE arc_a1 (
  DOC_ID     INT NOT NULL AUTO_INCREMENT,
  gdoc_id    INT NULL,
  USR_NAME   VARCHAR(255) NULL,
  USR_ID     INT NULL,
  DISP_NAME  VARCHAR(255) NULL,
  DOC_LOC    VARCHAR(1024) NULL,
  EXT_LOC    VARCHAR(1024) NULL,
  ORI_LOC    VARCHAR(1024) NULL,
  DOC_TXT    LONGTEXT NULL,
  DOC_STATE  INT NOT NULL DEFAULT 0,
  SHA1       VARCHAR(64) NULL,
  TStamp     DATETIME NULL,
  PRIMARY KEY (DOC_ID),
  KEY ix_gdoc (gdoc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Keywords, one per row.
CREATE TABLE slw_a1 (
  doc_id   INT NOT NULL,
  DOC_SLW  VARCHAR(255) NULL,
  KEY ix_doc (doc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- State fields of the archive (optional); first two columns by position.
CREATE TABLE sts_a1 (
  sts_id         INT NOT NULL,
  sts_Name       VARCHAR(255) NULL,
  sts_ZusName    VARCHAR(255) NULL,
  sts_ZusFeldID  INT NULL,
  sts_Func       INT NULL,
  PRIMARY KEY (sts_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Index fields of the archive (optional); Werte holds ";"-joined items.
CREATE TABLE cfg_a1 (
  CFG_ID     INT NOT NULL,
  Disp_Name  VARCHAR(255) NULL,
  Feld_Name  VARCHAR(64) NULL,
  Typ        INT NULL,
  chck_prog  VARCHAR(1024) NULL,
  `Mode`     INT NULL,
  Optionen   INT NULL,
  Werte      TEXT NULL,
  Pos        INT NULL,
  PRIMARY KEY (CFG_ID)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- Comments; read by position (id, USR_ID, TStamp, COM_TXT).
CREATE TABLE com_a1 (
  com_id     INT NOT NULL AUTO_INCREMENT,
  doc_id     INT NOT NULL,
  DISP_NAME  VARCHAR(255) NULL,
  USR_NAME   VARCHAR(255) NULL,
  USR_ID     INT NULL,
  TStamp     DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  COM_TXT    TEXT NULL,
  PRIMARY KEY (com_id),
  KEY ix_doc (doc_id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;

-- History; read by position, newest first. Task_Info holds the finished
-- message text.
CREATE TABLE hst_a1 (
  hst_id     INT NOT NULL AUTO_INCREMENT,
  DOC_ID     INT NOT NULL,
  USR_ID     INT NULL,
  TStamp     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  Task       INT NOT NULL,
  Task_Info  TEXT NULL,
  PRIMARY KEY (hst_id),
  KEY ix_doc (DOC_ID, TStamp)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_german1_ci;
