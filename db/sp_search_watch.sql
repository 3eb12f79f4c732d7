-- The resubmission watch of the desktop program SeekDesk, for its database
-- account (the profile's search account). Load after sp_search.sql.
--
-- sp_search_watch(prm_userid, prm_day): one column `timid`, the ids of
-- the open resubmissions (rows of sys_timer whose status lacks the done
-- bit 4) of an existing document whose day (`date`) is on or before
-- prm_day, and whose worker (userid_work) is the user or a user who is
-- away today (sys_holiday, CURDATE() from `start` to `end`) with the user
-- as substitute, directly or through a chain of substitutes; ordered by
-- document and resubmission id. A resubmission addressed to a group has a
-- row for each member as its worker, so the user's own row of it is
-- among them. Nothing else of a resubmission or its document comes back:
-- no comment, no info, no document content. A user id of 0 or below is
-- nobody (no rows); no day fails the call.
--
-- These are the rows the general search gives for the watch's former poll
-- (search type 4 of that user with his substitutes as the workers, the
-- week's end and the done bit negated): each of those rows is addressed to
-- the user or to one he stands in for, so it is visible to him whatever
-- his document rights.
--
-- The procedure runs with its definer's rights (SQL SECURITY DEFINER):
-- the search account needs EXECUTE on it and no right on the tables
-- (search_grants.sql).

SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci;

DROP PROCEDURE IF EXISTS sp_search_watch;

DELIMITER //

CREATE PROCEDURE sp_search_watch(
  IN prm_userid BIGINT,
  IN prm_day DATE
)
READS SQL DATA
SQL SECURITY DEFINER
BEGIN
  IF prm_day IS NULL THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sp_search_watch: no day';
  END IF;
  -- the workers: the user, and whom he stands in for today (a ring of
  -- substitutes ends, as UNION keeps each id once); each worker's rows
  -- then come by the index on the worker
  WITH RECURSIVE workers (id) AS (
      SELECT prm_userid FROM DUAL WHERE prm_userid > 0
      UNION
      SELECT h.userid_src FROM sys_holiday h JOIN workers w ON h.userid_dst = w.id
       WHERE CURDATE() BETWEEN h.`start` AND h.`end`)
  SELECT tmr.timid AS timid
    FROM workers w
    JOIN sys_timer tmr ON tmr.userid_work = w.id
    JOIN sys_doc sd ON sd.gdocid = tmr.gdocid
   WHERE (tmr.`status` & 4) = 0
     AND tmr.`date` < prm_day + INTERVAL 1 DAY
   ORDER BY sd.gdocid, tmr.timid;
END//

DELIMITER ;
