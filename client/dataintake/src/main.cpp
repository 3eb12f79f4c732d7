// dataintake <job-file>: archives one job file in the profile's database as
// a new document, as an update of an existing one or as resubmissions
// only, asks the archive server for the deletion date, writes the ids back
// into the job file and reports in console lines and its exit code.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kvq/common_methods.h"
#include "kvq/datetime.h"
#include "kvq/dataintake/import.h"
#include "kvq/dataintake/intake.h"
#include "kvq/format_settings.h"
#include "kvq/text.h"

using namespace kvq;
using namespace kvq::intake;

namespace {

bool is_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The usage, for a call without exactly one job file.
int usage(Intake& intake) {
    intake.Line(u"Version: " + GetProgramVersion());
    intake.Line(u"Fehler: Nicht genuegend Parameter angegeben!");
    intake.Line(u"        Aufrufen mit: dataintake <job-datei>");
    return 1;
}

// The job file's path (a bare name lies in the program's folder); 0 when
// it can be read now, else the exit code (said): 5 for no such file, 13
// while another program still writes it (the caller tries again later).
int find_job_file(Intake& intake, const std::string& argument, std::string& path) {
    path = argument.find_first_of("/\\") == std::string::npos ? intake.ProgramDir + "/" + argument
                                                              : argument;
    if (!is_file(path)) {
        intake.Line(u"Fehler: Kann Jobdatei <" + Utf8ToUtf16(argument) + u"> nicht finden.");
        return 5;
    }
    if (!IsFileFree(path)) {
        intake.Line(u"Fehler: Die Jobdatei <" + Utf8ToUtf16(argument) +
                    u"> wird noch von einem anderen Programm verwendet.");
        return 13;
    }
    return 0;
}

// The job's user id where the job names none: that of its user name
// (Benutzer) among the users not marked deleted, else 1.
void resolve_user(Intake& intake, ImportJob& job) {
    if (job.userid != -1) return;
    job.userid = 1;
    if (job.Benutzer.empty()) return;
    try {
        auto r = intake.Con().execute(
            "select userid from sys_user where username = :n and (flags & 2) = 0 order "
            "by userid",
            {{"n", Utf16ToUtf8(job.Benutzer)}});
        if (!r.rows.empty()) job.userid = static_cast<int32_t>(r.rows[0][0].as_int());
    } catch (const std::exception& e) {
        intake.Line(u"Fehler beim Lesen der Userid: " + Utf8ToUtf16(e.what()));
    }
}

// The job's work: resubmissions only, the update of its document, or a new
// document, with the deletion date asked for the latter two.  False when
// nothing was written (no such document or archive) and the program ends
// with the exit code, leaving the job file as it is.
bool archive_job(Intake& intake, ImportJob& job) {
    if (!job.Termin.empty() && !job.DocID.empty()) {
        InsertTask(intake, job);
    } else if (!job.DocID.empty()) {
        if (UpdateSQL(intake, job)) {
            job.Updated = true;
        } else {
            if (intake.ExitCode == kExitNoDocument) return false;
            intake.ExitCode = 8;
            intake.Line(u"Fehler: Update der Datenbank fehlgeschlagen");
        }
        CalculateExpiredDate(intake, job);
    } else {
        if (!InsertNewDocument(intake, job)) {
            if (intake.ExitCode == kExitNoArchive) return false;
            intake.ExitCode = 9;
            intake.Line(u"Fehler: Es konnte kein neuer Eintrag erzeugt werden");
        }
        CalculateExpiredDate(intake, job);
    }
    return true;
}

// The outcome of a stored document in lines and the exit code: an index
// value refused outweighs a missing deletion date, and a document stored
// without its deletion date is still stored (the exit code tells the
// caller what is missing).
void report_stored(Intake& intake, const ImportJob& job) {
    if (intake.ValueRefused && (intake.ExitCode == 0 || intake.ExitCode == kExitNoDeletionDate))
        intake.ExitCode = kExitValueRefused;
    if (intake.ExitCode == 0 || intake.ExitCode == kExitNoDeletionDate)
        intake.Line(job.Updated ? u"Das Dokument wurde erfolgreich aktualisiert."
                                : u"Das Dokument wurde erfolgreich archiviert.");
    if (intake.ExitCode == kExitNoDeletionDate)
        intake.Line(u"Fehler: Das Löschdatum des Dokuments wurde nicht berechnet.");
    if (intake.ExitCode == kExitValueRefused)
        intake.Line(job.Updated
                        ? u"Das Dokument wurde aktualisiert, aber nicht alle Zusatzfeldwerte "
                          u"wurden gespeichert."
                        : u"Das Dokument wurde archiviert, aber nicht alle Zusatzfeldwerte "
                          u"wurden gespeichert.");
}

// The ids in lines, written back into the job file of a stored document;
// an IntakeError when the file cannot be written.
void write_back_ids(Intake& intake, const ImportJob& job, IniFile& file, const std::string& path) {
    const std::u16string docid = IntToStr(job.Arcid) + u"." + IntToStr(job.Gdocid);
    intake.Line(u"DocID:" + docid);
    intake.Line(u"WfID:" + IntToStr(job.WfID));
    intake.Line(u"gdoc_id:" + IntToStr(job.Gdocid));
    if (job.Gdocid <= 0) {
        intake.Line(u"Bei der Archivierung in die Datenbank trat ein Fehler auf.");
        intake.ExitCode = 8;
        return;
    }
    file.WriteString(u"Document", u"DocID", docid);
    file.WriteString(u"Document", u"gdoc_id", IntToStr(job.Gdocid));
    if (!file.Save())
        throw IntakeError("Die Jobdatei " + path +
                          " kann nicht geschrieben werden: " + std::strerror(errno));
    report_stored(intake, job);
}

}  // namespace

int main(int argc, char** argv) {
    Intake intake(ProgramFolder());
    intake.Line(u"velkorn Archiv V3 -  Datenbank Import Tool");
    intake.Line(u"Version " + GetProgramVersion());
    if (argc != 2) return usage(intake);
    std::string path;
    if (const int refused = find_job_file(intake, argv[1], path)) return refused;
    intake.Line(u"DateFormat:" + SqlDateFormatFor(Locale().System));
    ImportJob job;
    job.LanguageID = ProcessLanguageId();
    job.Texts = TaskTexts::For(job.LanguageID);
    intake.Line(u"LanguageID:" + job.LanguageID);
    try {
        IniFile file(path, IniFile::Encoding::Ansi);
        if (!ReadImportJob(intake, file, job)) return intake.ExitCode;
        if (!ConnectArchiveDatabase(intake, job)) return intake.ExitCode;
        resolve_user(intake, job);
        if (job.compdatec.empty())
            job.compdatec = FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now(), FormatSettings{});
        job.Updated = false;
        Get_OldStatus(intake, job);
        if (!archive_job(intake, job)) return intake.ExitCode;
        if (!job.SVN_Revision.empty() && !InsertSVN(intake, job)) {
            intake.ExitCode = 10;
            intake.Line(u"Fehler: Es konnte kein SVN-Eintrag erzeugt werden");
        }
        write_back_ids(intake, job, file, path);
    } catch (const std::exception& e) {
        intake.ExitCode = 255;
        intake.Line(u"Fehler: Folgender Fehler ist aufgetreten: " + Utf8ToUtf16(e.what()));
    }
    return intake.ExitCode;
}
