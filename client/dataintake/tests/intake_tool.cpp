// Runs import steps on one job file as the import program does and prints
// the console lines, then "@record" and the job record as JSON:
//   kvq_intake_tool [--timeout=MS] JOBFILE STEP...
// Steps: connect, oldstatus, svn, expire, gdocid N, status TEXT ARCID, fields,
// history TASKID VALUE1 VALUE2, links TEXT GDOCID, dellinks TEXT GDOCID,
// trim LIMIT FILE (the file's UTF-8 text; its cut length goes into the
// record), fieldlink FIELD VALUE, items FIELD VALUE TYPE, grid, userid N,
// insert (the new document; "@insert 0/1" before the record), task.  The profile files and pathmap.ini
// lie in the tool's own folder.  Exit code: the run's, 255 after an error
// that ends the run.
#include <iostream>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "kvq/dataintake/import.h"
#include "kvq/dataintake/intake.h"
#include "kvq/dataintake/writers.h"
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
    // Wide strings go through u8 because the JSON text is UTF-8, while numbers and number lists go
    // in as they are. ArchiveRs and ArchiveNrs come from the Intake, the other entries of this
    // list from the job. The json object sorts its keys by name, so the order written here does
    // not show in the output.
    nlohmann::json r{
        {"Profil", u8(j.Profil)},       {"ConFile", j.ConFile},       {"Arcid", j.Arcid},
        {"DocID", u8(j.DocID)},         {"Titel", u8(j.Titel)},       {"Orginal", u8(j.Orginal)},
        {"FileType", u8(j.FileType)},   {"Benutzer", u8(j.Benutzer)}, {"userid", j.userid},
        {"Gdocid", j.Gdocid},           {"OldState0", j.OldState0},   {"OldState0Bit0", j.OldState0Bit0},
        {"OldStates", j.OldStates},     {"NewStates", j.NewStates},   {"FulltextLines", texts(j.FulltextLines)},
        {"ArchiveRs", u8(in.ArchiveRs)}, {"ArchiveNrs", u8(in.ArchiveNrs)},
        {"StatStr", u8(j.StatStr)},     {"ZusFeld", texts(j.ZusFeld)}, {"ZusWert", texts(j.ZusWert)},
        {"StateFieldsDue", j.StateFieldsDue}, {"StoredStates", j.StoredStates}};
    // "server" appears only when the run holds a connection. Its array has a fixed order: host,
    // port, connection type, read timeout. Without a connection the key is absent, not null.
    if (in.ServerConnection)
        r["server"] = {u8(in.ServerConnection->ServerHost()), in.ServerConnection->ServerPort(),
                       in.ServerConnection->ConnectionType, in.ServerConnection->ServerReadTimeout};
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int a = 1;
    int timeout = 10000;
    // The prefix "--timeout=" has ten characters, so argv[a] + 10 points at the digits:
    // --timeout=500 gives 500. The a++ then moves on to the job file; without the option a stays 1
    // and the timeout 10000.
    if (a < argc && std::string(argv[a]).rfind("--timeout=", 0) == 0) timeout = std::stoi(argv[a++] + 10);
    if (a >= argc) return 1;
    Intake intake(ProgramFolder());
    intake.ServerReadTimeoutMs = timeout;
    ImportJob job;
    std::u16string trimmed;
    // -1 in the record means that no insert step ran; otherwise it holds the last insert's result
    // as 0 or 1.
    int inserted = -1;
    // The language must be set before the next line, which picks the task texts by it.
    job.LanguageID = ProcessLanguageId();
    job.Texts = TaskTexts::For(job.LanguageID);
    try {
        // Opened inside the try block, so an exception from reading the file still ends in the
        // error line and the record.
        const IniFile file(argv[a], IniFile::Encoding::Ansi);
        // A refused job runs no step, but its record is still printed and the exit code is the one
        // the reading left in the Intake.
        if (ReadImportJob(intake, file, job)) {
            for (int i = a + 1; i < argc; ++i) {
                const std::string step = argv[i];
                if (step == "connect") {
                    // A failed connection drops the remaining steps; break leaves only the loop,
                    // so the record still follows.
                    if (!ConnectArchiveDatabase(intake, job)) break;
                } else if (step == "oldstatus") {
                    Get_OldStatus(intake, job);
                } else if (step == "svn") {
                    // Unlike a failed connect, this sets only the exit code and the later steps
                    // still run.
                    if (!InsertSVN(intake, job)) intake.ExitCode = 10;
                } else if (step == "expire") {
                    CalculateExpiredDate(intake, job);
                } else if (step == "gdocid") {
                    // Sets the document's number straight in the job, so steps after it can work
                    // on a chosen document without an insert.
                    job.Gdocid = std::stoll(argv[++i]);
                } else if (step == "status") {
                    // The text is read in its own statement because C++ does not fix the order in
                    // which call arguments are evaluated. With two ++i in one call, text and
                    // number could be swapped.
                    const std::u16string text = Utf8ToUtf16(argv[++i]);
                    WriteStatus(intake, job, text, std::stoi(argv[++i]));
                } else if (step == "fields") {
                    SetStateDependentFields(intake, job);
                } else if (step == "history") {
                    // Three arguments follow, so the first two are read beforehand; the one ++i
                    // left inside the call has nothing to race with.
                    const int task = std::stoi(argv[++i]);
                    const std::u16string v1 = Utf8ToUtf16(argv[++i]);
                    WriteHistory(intake, job, task, v1, Utf8ToUtf16(argv[++i]));
                } else if (step == "links" || step == "dellinks") {
                    const std::u16string text = Utf8ToUtf16(argv[++i]);
                    const int64_t id = std::stoll(argv[++i]);
                    if (step == "links")
                        InsertDocLinks(intake, job, text, id);
                    else
                        DeleteDocLinks(intake, text, id);
                } else if (step == "trim") {
                    const int64_t limit = std::stoll(argv[++i]);
                    // Binary mode hands the bytes on unchanged, so the length that is cut is that
                    // of the file's real content.
                    std::ifstream f(argv[++i], std::ios::binary);
                    std::stringstream ss;
                    ss << f.rdbuf();
                    // The cut text itself is kept for the record, and a second trim step replaces
                    // the first one's result.
                    trimmed = trim_vtx_for_mysql(intake, Utf8ToUtf16(ss.str()), limit);
                } else if (step == "fieldlink") {
                    const std::u16string field = Utf8ToUtf16(argv[++i]);
                    CreateFieldLink(intake, job, field, Utf8ToUtf16(argv[++i]));
                } else if (step == "items") {
                    const std::u16string field = Utf8ToUtf16(argv[++i]);
                    const std::u16string value = Utf8ToUtf16(argv[++i]);
                    AddFieldItems(intake, job, field, value, std::stoi(argv[++i]));
                } else if (step == "userid") {
                    job.userid = std::stoi(argv[++i]);
                } else if (step == "insert") {
                    inserted = InsertNewDocument(intake, job) ? 1 : 0;
                } else if (step == "task") {
                    InsertTask(intake, job);
                } else if (step == "grid") {
                    SplitGridFields(intake, job);
                } else {
                    // An unknown step leaves at once with 1 and prints no record, though the steps
                    // before it have already run.
                    return 1;
                }
            }
        }
    } catch (const std::exception& e) {
        // Number arguments of a step that do not parse also land here, as std::stoi and std::stoll
        // throw. The record below then shows the job as far as the steps before had brought it.
        intake.ExitCode = 255;
        intake.Line(u"Fehler: Folgender Fehler ist aufgetreten: " + Utf8ToUtf16(e.what()));
    }
    // Reached after a full run, a refused job, a failed connect and a caught exception alike. The
    // values added below are the tool's own or further job fields that record() leaves out.
    auto rec = record(intake, job);
    rec["trimmed"] = u8(trimmed);
    rec["inserted"] = inserted;
    rec["WfID"] = job.WfID;
    rec["Name"] = u8(job.Name);
    rec["Termin"] = u8(job.Termin);
    std::cout << "@record " << rec.dump() << std::endl;
    return intake.ExitCode;
}
