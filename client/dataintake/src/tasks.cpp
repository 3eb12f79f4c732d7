/*
 * Puts an imported document on resubmission: rows in sys_timer for the users and groups the job
 * lists, then the document's state bit and its history. InsertTask prepares the job and hands the
 * entries one by one to a TaskRows object, which resolves each to users and inserts their rows.
 * The entries share the recipients text and lastFirst, which finish() turns into history, so
 * finish() has to come after the last entry. The rows of one group are tied together by timref,
 * the timid of its first row, which also refers to itself.
 */
#include "kvq/common_methods.h"
#include "kvq/datetime.h"
#include "kvq/dataintake/import.h"
#include "kvq/dataintake/writers.h"
#include "kvq/format_settings.h"
#include "kvq/text.h"
#include "helpers.h"

namespace kvq::intake {

using namespace detail;

namespace {

std::u16string err(const std::exception& e) { return Utf8ToUtf16(e.what()); }

// The rows of sys_timer one job makes: due date and reminder each read in
// its own form (a reminder written otherwise than the due date would not
// convert with the due date's pattern).
struct TaskRows {
    Intake& intake;
    // Held by reference: insert_row sees the time that InsertTask appends to Termin and Alarm
    // after construction, and for_group and finish change the caller's job.
    ImportJob& job;
    vksql::Connection& con;
    std::u16string termPattern, alarmPattern;
    bool noAlarm = false;
    std::u16string recipients;  // the history text of the recipients
    long long lastFirst = -1;   // the timid of the last entry's first row; -1: none made

    TaskRows(Intake& in, ImportJob& j) : intake(in), job(j), con(in.Con()) {
        const std::u16string fallback = SqlDateFormatFor(Locale().System);
        termPattern = DetectDateFormat(job.Termin, fallback) + u" %H:%i:%s";
        alarmPattern = DetectDateFormat(job.Alarm, fallback) + u" %H:%i:%s";
        // Has to be noted here: once InsertTask has appended the time, Alarm is no longer empty
        // even when the job gave no reminder.
        noAlarm = job.Alarm.empty();
    }

    // One row of sys_timer; its timid.
    long long insert_row(int64_t groupid, int64_t user, long long timref) {
        vksql::Params p = {
            {"groupid", groupid},           {"gdocid", job.Gdocid},     {"work", user},
            {"shed", job.userid},           {"termin", u8(job.Termin)}, {"tp", u8(termPattern)},
            {"options", job.TimerOptionen}, {"info", u8(job.Notiz)}};
        std::string alarm = "NULL";  // no reminder: no value, not a failed conversion
        if (!noAlarm) {
            alarm = "str_to_date(:alarm, :ap)";
            p.emplace_back("alarm", u8(job.Alarm));
            p.emplace_back("ap", u8(alarmPattern));
        }
        std::string cols =
            "groupid, gdocid, userid_work, userid_shed, `date`, alarm, options, info";
        std::string vals = ":groupid, :gdocid, :work, :shed, str_to_date(:termin, :tp), " + alarm +
                           ", :options, :info";
        // A negative timref leaves the column out, as the first row cannot name its own timid
        // before it exists. A 0 is written as a value; for_group passes it when its first insert
        // failed.
        if (timref >= 0) {
            cols += ", timref";
            vals += ", :timref";
            p.emplace_back("timref", timref);
        }
        return static_cast<long long>(
            con.execute("insert into sys_timer (" + cols + ") values (" + vals + ")", p).insert_id);
    }

    // A second statement, because the timid is only known once the row has been inserted.
    void set_timref(long long timid) {
        con.execute("update sys_timer set timref = :t where timid = :t", {{"t", timid}});
    }

    // A query whose failure ends the job: logged with its step number, exit code 12.
    vksql::Result query(int step, const std::string& sql, const vksql::Params& p) {
        // The exception is passed on after logging. InsertTask does not catch it, so the remaining
        // entries and finish() are not reached.
        try {
            return con.execute(sql, p);
        } catch (const std::exception& e) {
            intake.Line(u"Fehler bei InsertTask(" + IntToStr(step) + u"): " + err(e));
            intake.ExitCode = 12;
            throw;
        }
    }

    // The first row of an entry and its reference to itself; a failure is
    // logged with the step numbers given (exit code 12).  Its timid, or -1.
    long long first_row(int64_t groupid, int64_t user, int insert_step, int timref_step) {
        // Stays -1 when the insert fails, which also skips the self-reference. When just the
        // self-reference fails, the timid is still returned and the other rows of a group can
        // refer to it.
        long long timid = -1;
        try {
            timid = insert_row(groupid, user, -1);
        } catch (const vksql::Error& e) {
            intake.Line(u"Fehler bei InsertTask(" + IntToStr(insert_step) + u"): " + err(e));
            intake.ExitCode = 12;
        }
        try {
            if (timid >= 0) set_timref(timid);
        } catch (const vksql::Error& e) {
            intake.Line(u"Fehler bei InsertTask(" + IntToStr(timref_step) + u"): " + err(e));
            intake.ExitCode = 12;
        }
        return timid;
    }

    // An entry "#group" (one for all) or "§group" (each singly): a row for
    // every active member, the first one the others refer to.
    void for_group(const std::u16string& entry, const std::u16string& of) {
        // Both markers are a single UTF-16 unit, so dropping one unit leaves the bare name:
        // "#Nord" gives "Nord".
        const std::u16string name = entry.substr(1);
        // Set before the inserts because insert_row writes TimerOptionen into each row. With
        // options 6, "§" makes 7 and "#" leaves 6. The change is made in the job, so it holds for
        // later entries until another group entry sets it, and finish() words its history by it.
        if (entry[0] == u'#')
            job.TimerOptionen &= ~1;
        else
            job.TimerOptionen |= 1;
        vksql::Result g =
            query(1, "select groupid from sys_group where groupname = :n and (flags & 2) = 0",
                  {{"n", u8(name)}});
        // An unknown or empty group ends just this entry: InsertTask goes on with the next one,
        // and lastFirst keeps what earlier entries left there.
        if (g.rows.empty()) {
            intake.Line(u"Fehler: Die Benutzergruppe " + name + u" wurde nicht gefunden." + of);
            intake.ExitCode = 6;
            return;
        }
        const int64_t groupid = g.rows[0][0].as_int();
        // Grouping by userid gives a member listed twice a single row. The flags test wants bit 0
        // set and bit 1 clear: 1 and 5 pass, 3 does not. The order makes the member with the
        // lowest userid the one the others refer to.
        vksql::Result m = query(2,
                                "select u.userid, min(u.username) from sys_groupuser gu join "
                                "sys_user u on u.userid = gu.userid"
                                " where gu.groupid = :g and (u.flags & 3) = 1 group by u.userid "
                                "order by min(gu.userid)",
                                {{"g", groupid}});
        if (m.rows.empty()) {
            intake.Line(u"Fehler: Leere Gruppe ausgewählt: " + name + of);
            intake.ExitCode = 6;
            return;
        }
        intake.Line(u"Das Dokument wird der Gruppe " + name + u" auf Wiedervorlage gelegt");
        if (!recipients.empty()) recipients += u",";
        recipients += job.Texts.TxtGroup + name + u" (";
        long long first = -1;
        for (size_t k = 0; k < m.rows.size(); ++k) {
            const int64_t user = m.rows[k][0].as_int();
            const std::u16string uname = Utf8ToUtf16(m.rows[k][1].str());
            intake.Line(u"Gruppen-Wvl für Benutzer " + uname + u" angelegt");
            if (k == 0) {
                first = first_row(groupid, user, 3, 4);
            } else {
                // A failure here is logged without setting ExitCode, and the loop goes on with the
                // next member.
                try {
                    insert_row(groupid, user, first < 0 ? 0 : first);
                } catch (const vksql::Error& e) {
                    intake.Line(u"Fehler beim Anlegen einer WV für die Gruppe " + name);
                    intake.Line(err(e));
                }
            }
            recipients += u" " + uname;
        }
        recipients += u")";
        job.WfID = static_cast<int32_t>(first < 0 ? 0 : first);
        // A failed first insert is kept as 0, not -1: other members may still have got rows, and
        // finish() takes only a negative value to mean that there was nothing to record.
        lastFirst = first < 0 ? 0 : first;
    }

    // An entry naming an active user by user or display name.
    void for_user(const std::u16string& entry, const std::u16string& of) {
        vksql::Result u = query(5,
                                "select userid from sys_user where (username = :n or displayname = "
                                ":n) and (flags & 3) = 1",
                                {{"n", u8(entry)}});
        if (u.rows.empty()) {
            intake.Line(u"Fehler: Der Bearbeiter - " + entry + u" wurde nicht gefunden." + of);
            intake.ExitCode = 6;
            return;
        }
        intake.Line(u"Wvl wird für Benutzer " + entry + u" angelegt");
        // A single user's row carries groupid 0. The step numbers 6 and 7 tell its log lines from
        // those of a group's first row, 3 and 4.
        const long long timid = first_row(0, u.rows[0][0].as_int(), 6, 7);
        if (!recipients.empty()) recipients += u", ";
        recipients += job.Texts.TxtEditor + entry;
        lastFirst = timid < 0 ? 0 : timid;
    }

    // The document's resubmission state bit and, when rows were made, the
    // histories of the resubmission.
    void finish() {
        // Without rows the bit goes back to what OldState0Bit0 says. The ifnull is needed because
        // in SQL a NULL state would stay NULL under | and &.
        if (lastFirst < 0) {
            con.execute(
                job.OldState0Bit0
                    ? "update sys_doc set docstate_0 = ifnull(docstate_0, 0) | 1 where gdocid = :g"
                    : "update sys_doc set docstate_0 = ifnull(docstate_0, 0) & ~1 where gdocid = "
                      ":g",
                {{"g", job.Gdocid}});
            return;
        }
        con.execute("update sys_doc set docstate_0 = ifnull(docstate_0, 0) | 1 where gdocid = :g",
                    {{"g", job.Gdocid}});
        WriteHistory(intake, job, 16, u"", u"");
        job.WfID = static_cast<int32_t>(lastFirst);
        // Builds the options text from the bits of TimerOptionen. A value of 5 (1 + 4) gives
        // TxtEachSingly, then ", " and TxtReminderMail.
        std::u16string options =
            (job.TimerOptionen & 1) ? job.Texts.TxtEachSingly : job.Texts.TxtOneForAll;
        if (job.TimerOptionen & 2) options += u", " + job.Texts.TxtReturnToSender;
        if (job.TimerOptionen & 4) options += u", " + job.Texts.TxtReminderMail;
        if (job.TimerOptionen & 64) options += u", " + job.Texts.TxtNotification;
        WriteHistory(intake, job, 415, job.Notiz, options);
        WriteHistory(intake, job, 17, recipients, job.Termin);
    }
};

}  // namespace

void InsertTask(Intake& intake, ImportJob& job) {
    // The archive check and the rows below need both ids, so an id still at -1 has to be resolved
    // first.
    if (job.Arcid == -1 || job.Gdocid == -1) split_doc_id(job);
    // Must be built before the time is appended: the constructor detects the patterns from the
    // bare dates and adds the time part itself. A date read as %d.%m.%Y gets "%d.%m.%Y %H:%i:%s",
    // which fits "31.12.2024 10:15:00".
    TaskRows rows(intake, job);
    const std::u16string time = FormatDateTime(u"hh:nn:ss", Now(), FormatSettings{});
    job.Termin += u" " + time;
    job.Alarm += u" " + time;
    if (!job.StatStr.empty()) {
        WriteHistory(intake, job, 4, job.StatStr, u"");
        // Cleared so that a later step on the same job, such as InsertDocLinks, does not write the
        // same text again.
        job.StatStr.clear();
    }
    if (rows.con.execute("select arcid from sys_arc where arcid = :a", {{"a", job.Arcid}})
            .rows.empty()) {
        intake.Line(u"Fehler: Die ArcID:=" + IntToStr(job.Arcid) +
                    u"referenziert ein Archiv das nicht existiert. sdocid " + job.DocID +
                    u"idocid:=" + IntToStr(job.Gdocid));
        intake.ExitCode = kExitNoArchive;
        return;
    }
    const std::vector<std::u16string> entries = SplitText(job.Bearbeiter, u';', true);
    if (!entries.empty()) {
        intake.Line(u"Wiedervorlage übergeben: Die Liste der Benutzer war:");
        for (const auto& e : entries) intake.Line(e);
    }
    const size_t n = entries.size();
    for (size_t pos = 1; pos <= n; ++pos) {
        const std::u16string& entry = entries[pos - 1];
        const std::u16string of = u" (" + IntToStr(static_cast<long long>(pos)) + u" von " +
                                  IntToStr(static_cast<long long>(n)) + u")";
        // The emptiness test guards entry[0]. An entry without a marker is taken as a user's name.
        if (!entry.empty() && (entry[0] == u'#' || entry[0] == u'§'))
            rows.for_group(entry, of);
        else
            rows.for_user(entry, of);
    }
    // Called for an empty list too; lastFirst is then still -1 and just the state bit is written.
    rows.finish();
}

}  // namespace kvq::intake
