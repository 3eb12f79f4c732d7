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

}  // namespace

int main(int argc, char** argv) {
    Intake intake(ProgramFolder());
    intake.Line(u"velkorn Archiv V3 -  Datenbank Import Tool");
    intake.Line(u"Version " + GetProgramVersion());
    if (argc != 2) {
        intake.Line(u"Version: " + GetProgramVersion());
        intake.Line(u"Fehler: Nicht genuegend Parameter angegeben!");
        intake.Line(u"        Aufrufen mit: dataintake <job-datei>");
        return 1;
    }
    const std::string argument = argv[1];
    // a bare name lies in the program's folder
    const std::string path = argument.find_first_of("/\\") == std::string::npos
                                 ? intake.ProgramDir + "/" + argument
                                 : argument;
    if (!is_file(path)) {
        intake.Line(u"Fehler: Kann Jobdatei <" + Utf8ToUtf16(argument) + u"> nicht finden.");
        return 5;
    }
    if (!IsFileFree(path)) {
        // the producer still writes it: the caller tries again later
        intake.Line(u"Fehler: Die Jobdatei <" + Utf8ToUtf16(argument) +
                    u"> wird noch von einem anderen Programm verwendet.");
        return 13;
    }
    intake.Line(u"DateFormat:" + SqlDateFormatFor(Locale().System));
    ImportJob job;
    job.LanguageID = ProcessLanguageId();
    job.Texts = TaskTexts::For(job.LanguageID);
    intake.Line(u"LanguageID:" + job.LanguageID);
    try {
        IniFile file(path, IniFile::Encoding::Ansi);
        if (!ReadImportJob(intake, file, job)) return intake.ExitCode;
        if (!ConnectArchiveDatabase(intake, job)) return intake.ExitCode;
        if (job.userid == -1) {
            job.userid = 1;
            if (!job.Benutzer.empty()) {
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
        }
        if (job.compdatec.empty())
            job.compdatec = FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now(), FormatSettings{});
        job.Updated = false;
        Get_OldStatus(intake, job);
        if (!job.Termin.empty() && !job.DocID.empty()) {
            InsertTask(intake, job);
        } else if (!job.DocID.empty()) {
            if (UpdateSQL(intake, job)) {
                job.Updated = true;
            } else {
                // no such document: nothing was written, the job file stays
                if (intake.ExitCode == kExitNoDocument) return intake.ExitCode;
                intake.ExitCode = 8;
                intake.Line(u"Fehler: Update der Datenbank fehlgeschlagen");
            }
            CalculateExpiredDate(intake, job);
        } else {
            if (!InsertNewDocument(intake, job)) {
                // no such archive: nothing was written, the job file stays
                if (intake.ExitCode == kExitNoArchive) return intake.ExitCode;
                intake.ExitCode = 9;
                intake.Line(u"Fehler: Es konnte kein neuer Eintrag erzeugt werden");
            }
            CalculateExpiredDate(intake, job);
        }
        if (!job.SVN_Revision.empty() && !InsertSVN(intake, job)) {
            intake.ExitCode = 10;
            intake.Line(u"Fehler: Es konnte kein SVN-Eintrag erzeugt werden");
        }
        const std::u16string docid = IntToStr(job.Arcid) + u"." + IntToStr(job.Gdocid);
        intake.Line(u"DocID:" + docid);
        intake.Line(u"WfID:" + IntToStr(job.WfID));
        intake.Line(u"gdoc_id:" + IntToStr(job.Gdocid));
        if (job.Gdocid > 0) {
            file.WriteString(u"Document", u"DocID", docid);
            file.WriteString(u"Document", u"gdoc_id", IntToStr(job.Gdocid));
            if (!file.Save())
                throw IntakeError("Die Jobdatei " + path +
                                  " kann nicht geschrieben werden: " + std::strerror(errno));
            // an index value refused outweighs a missing deletion date
            if (intake.ValueRefused &&
                (intake.ExitCode == 0 || intake.ExitCode == kExitNoDeletionDate))
                intake.ExitCode = kExitValueRefused;
            // stored without its deletion date is still stored; the exit
            // code tells the caller what is missing
            if (intake.ExitCode == 0 || intake.ExitCode == kExitNoDeletionDate)
                intake.Line(job.Updated ? u"Das Dokument wurde erfolgreich aktualisiert."
                                        : u"Das Dokument wurde erfolgreich archiviert.");
            if (intake.ExitCode == kExitNoDeletionDate)
                intake.Line(u"Fehler: Das Löschdatum des Dokuments wurde nicht berechnet.");
            if (intake.ExitCode == kExitValueRefused)
                intake.Line(
                    job.Updated
                        ? u"Das Dokument wurde aktualisiert, aber nicht alle Zusatzfeldwerte "
                          u"wurden gespeichert."
                        : u"Das Dokument wurde archiviert, aber nicht alle Zusatzfeldwerte "
                          u"wurden gespeichert.");
        } else {
            intake.Line(u"Bei der Archivierung in die Datenbank trat ein Fehler auf.");
            intake.ExitCode = 8;
        }
    } catch (const std::exception& e) {
        intake.ExitCode = 255;
        intake.Line(u"Fehler: Folgender Fehler ist aufgetreten: " + Utf8ToUtf16(e.what()));
    }
    return intake.ExitCode;
}
