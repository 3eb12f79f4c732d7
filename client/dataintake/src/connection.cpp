/*
 * Opens what a run needs from its profile and later asks the archive server for a deletion date.
 * ConnectArchiveDatabase reads the profile, opens the database and hands both connections to the
 * Intake, where the other steps find them. The server connection is only prepared there;
 * CalculateExpiredDate connects, sends one request, reads one reply and disconnects. Failures
 * become console lines and exit codes, except that Con throws when no database is open.
 */
#include "kvq/common_files.h"
#include "kvq/common_methods.h"
#include "kvq/dataintake/intake.h"
#include "kvq/request_xml.h"
#include "kvq/text.h"

namespace kvq::intake {

Intake::Intake(std::string programDir)
    : ProgramDir(std::move(programDir)),
      Console([](std::u16string_view t) { WriteConsoleText(t); }) {
    while (ProgramDir.size() > 1 && ProgramDir.back() == '/') ProgramDir.pop_back();
    // Loaded once the trailing slashes are gone, because the map is looked up in that folder; a
    // bare "/" is kept.
    Paths = PathMap::Load(ProgramDir);
}

Intake::~Intake() {
    ServerConnection.reset();
    Database.reset();
}

vksql::Connection& Intake::Con() {
    if (!Database || !Database->Connected()) throw IntakeError("Keine Verbindung zur Datenbank");
    return Database->Connection();
}

namespace {

// The profile file of the job: a plain name in the program's folder.
std::string profile_path(const Intake& intake, const ImportJob& job) {
    // The name comes from the job file and is joined to a folder, so separators, "." and ".." are
    // refused to keep the lookup inside it. A NUL would end the name early in system calls.
    const std::u16string& p = job.Profil;
    if (p.empty() || p == u"." || p == u".." || p.find_first_of(u"/\\") != std::u16string::npos ||
        p.find(u'\0') != std::u16string::npos)
        throw ProfileError("\"" + Utf16ToUtf8(p) + "\" names no profile file");
    // The lookup ignores case, so the path returned can differ in spelling from job.ConFile, which
    // serves only the message here.
    const std::string found = FindEntryNoCase(intake.ProgramDir, Utf16ToUtf8(p) + ".con", true);
    if (found.empty()) throw ProfileError(job.ConFile + " not found");
    return found;
}

}  // namespace

bool ConnectArchiveDatabase(Intake& intake, ImportJob& job) {
    // One handler covers all steps: anything thrown ends in exit code 4, even from opening the
    // database. Code 2 is left for an Open that returns without a connection.
    try {
        const IniFile ini(profile_path(intake, job));
        auto db = std::make_unique<ProfileDatabase>(ini, intake.ProgramDir);
        const std::u16string host = ini.ReadString(u"Server", u"server", u"localhost");
        const int32_t port = ini.ReadInteger(u"Server", u"port", 50001);
        const std::u16string nossl = ini.ReadString(u"Server", u"NoSSL", u"false");
        // ImportAnnotationFiles swaps the first prefix for the second to find a document's other
        // archive area.
        intake.ArchiveRs = ini.ReadString(u"Scripts", u"archive_rs", u"");
        intake.ArchiveNrs = ini.ReadString(u"Scripts", u"archive_nrs", u"");
        intake.Line(u"Connection to Server " + Utf8ToUtf16(db->Host()) + u" with DB " +
                    Utf8ToUtf16(db->Database()));
        db->Open();
        if (!db->Connected()) {
            intake.ExitCode = 2;
            intake.Line(u"Fehler: Keine Verbindung zur Datenbank!");
            return false;
        }
        // Handed over only once connected; until then Con keeps throwing.
        intake.Database = std::move(db);
        // "TRUE" and "1" both select plain mode; any other text, such as "yes", does not.
        const bool plain = SameText(nossl, u"true") || nossl == u"1";
        intake.ServerConnection = std::make_unique<TBaseSocketConnection>(
            plain ? 1 : 0, host, port, u"", false, SocketOptions::DataIntake(), ImportCodec());
        intake.ServerConnection->Log = nullptr;  // the import program keeps no log
        intake.ServerConnection->CreateComponents();
        // The timeout is taken over at this point, so a shorter value has to be set on the Intake
        // before this call.
        intake.ServerConnection->ServerReadTimeout = intake.ServerReadTimeoutMs;
        return true;
    } catch (const std::exception& e) {
        intake.ExitCode = 4;
        intake.Line(u"Fehler: Beim Auslesen der .CON Datei! " + Utf8ToUtf16(e.what()));
        return false;
    }
}

void CalculateExpiredDate(Intake& intake, ImportJob& job) {
    TBaseSocketConnection* s = intake.ServerConnection.get();
    if (!s) return;
    // The document is stored either way; a date the server never computed is
    // what the exit code reports, so that the caller can ask again.  A
    // refusal (respError) means that no rule gave a date.
    bool asked = false;
    if (s->Connect()) {
        TkvqRequest req;
        req.ReqType = u"reqCalculateExpiredDate";
        req.Gdocid = job.Gdocid;
        req.Profile = job.Profil;
        s->SendRequestToServer(req);
        auto reply = s->ReceiveResponse();
        if (!reply || !reply->Response) {
            intake.Line(u"Fehler: keine Antwort vom Server auf CalculateExpiredDate");
        } else if (reply->Response->ReqType == u"respError") {
            asked = true;
            intake.Line(
                u"Fehler: der Server konnte kein Löschdatum setzen, oder es wurde keins "
                u"definiert.");
        } else if (reply->Response->ReqType == u"respOK") {
            asked = true;
        } else {
            // Any other reply type leaves `asked` false and so counts as a request that was not
            // carried out.
            intake.Line(u"Fehler: der Server hat die Anfrage nach dem Löschdatum abgewiesen (" +
                        reply->Response->ReqType + u").");
        }
    } else {
        intake.Line(
            u"Fehler: es konnte keine Verbindung zum kvqServer aufgebaut werden, Löschdatum kann "
            u"nicht berechnet werden.");
    }
    // Every branch above ends here, including a failed connect.
    s->Disconnect();
    // An earlier code is kept: a run already at 16 for a refused index value still reports 16.
    if (!asked && intake.ExitCode == 0) intake.ExitCode = kExitNoDeletionDate;
}

}  // namespace kvq::intake
