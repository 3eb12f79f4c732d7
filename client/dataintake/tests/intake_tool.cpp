// Runs import steps on one job file as the import program does and prints
// the console lines, then "@record" and the job record as JSON:
//   kvq_intake_tool [--timeout=MS] JOBFILE STEP...
// Steps: connect, oldstatus, svn, expire.  The profile files and pathmap.ini
// lie in the tool's own folder.  Exit code: the run's, 255 after an error
// that ends the run.
#include <iostream>
#include <nlohmann/json.hpp>

#include "kvq/dataintake/intake.h"
#include "kvq/text.h"

using namespace kvq;
using namespace kvq::intake;

namespace {

std::string u8(const std::u16string& s) { return Utf16ToUtf8(s); }

nlohmann::json texts(const std::vector<std::u16string>& v) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& s : v) j.push_back(u8(s));
    return j;
}

nlohmann::json record(const Intake& in, const ImportJob& j) {
    nlohmann::json r{
        {"Profil", u8(j.Profil)},       {"ConFile", j.ConFile},       {"Arcid", j.Arcid},
        {"DocID", u8(j.DocID)},         {"Titel", u8(j.Titel)},       {"Orginal", u8(j.Orginal)},
        {"FileType", u8(j.FileType)},   {"Benutzer", u8(j.Benutzer)}, {"userid", j.userid},
        {"Gdocid", j.Gdocid},           {"OldState0", j.OldState0},   {"OldState0Bit0", j.OldState0Bit0},
        {"OldStates", j.OldStates},     {"NewStates", j.NewStates},   {"FulltextLines", texts(j.FulltextLines)},
        {"ArchiveRs", u8(in.ArchiveRs)}, {"ArchiveNrs", u8(in.ArchiveNrs)}};
    if (in.ServerConnection)
        r["server"] = {u8(in.ServerConnection->ServerHost()), in.ServerConnection->ServerPort(),
                       in.ServerConnection->ConnectionType, in.ServerConnection->ServerReadTimeout};
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int a = 1;
    int timeout = 10000;
    if (a < argc && std::string(argv[a]).rfind("--timeout=", 0) == 0) timeout = std::stoi(argv[a++] + 10);
    if (a >= argc) return 1;
    Intake intake(ProgramFolder());
    intake.ServerReadTimeoutMs = timeout;
    ImportJob job;
    job.LanguageID = ProcessLanguageId();
    job.Texts = TaskTexts::For(job.LanguageID);
    try {
        const IniFile file(argv[a], IniFile::Encoding::Ansi);
        if (ReadImportJob(intake, file, job)) {
            for (int i = a + 1; i < argc; ++i) {
                const std::string step = argv[i];
                if (step == "connect") {
                    if (!ConnectArchiveDatabase(intake, job)) break;
                } else if (step == "oldstatus") {
                    Get_OldStatus(intake, job);
                } else if (step == "svn") {
                    if (!InsertSVN(intake, job)) intake.ExitCode = 10;
                } else if (step == "expire") {
                    CalculateExpiredDate(intake, job);
                } else {
                    return 1;
                }
            }
        }
    } catch (const std::exception& e) {
        intake.ExitCode = 255;
        intake.Line(u"Fehler: Folgender Fehler ist aufgetreten: " + Utf8ToUtf16(e.what()));
    }
    std::cout << "@record " << record(intake, job).dump() << std::endl;
    return intake.ExitCode;
}
