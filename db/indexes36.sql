-- Indexes that the server's queries need, for a schema-36 database made
-- before they were part of schema36.sql. Safe to run any number of times:
-- an index that exists is left as it is.

-- An archive listed newest first (ORDER BY docdate within one arcid)
-- reads the index in order instead of sorting every document of the
-- archive.
CREATE INDEX IF NOT EXISTS ix_doc_arc_date ON sys_doc (arcid, docdate);

-- The documents with an open resubmission, which every document load and
-- download lists, come from the index alone instead of from every row of
-- the table.
CREATE INDEX IF NOT EXISTS ix_timer_doc_status ON sys_timer (gdocid, `status`);

-- The documents linked into an archive, which every search of named
-- archives looks up (and reads through its links), come from the index
-- by archive (an InnoDB key carries the primary key's gdocid).
CREATE INDEX IF NOT EXISTS ix_symlink_arc ON sys_symlink (arcid);
