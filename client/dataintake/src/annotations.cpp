/*
 * Collects the page annotation files that lie beside a document and stores each as a row of its
 * own. The folder and base name come from the job's paths. Each matching file name yields a page
 * number, the reader turns the bytes into texts, and the raw bytes go into the database. A file
 * that cannot be read or inserted costs a console line and the loop goes on, so the caller gets
 * whatever text was gathered. The job needs its Gdocid before this runs, since the rows refer to
 * it.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include "kvq/common_files.h"
#include "kvq/common_methods.h"
#include "kvq/dataintake/import.h"
#include "kvq/dataintake/writers.h"
#include "kvq/text.h"
#include "helpers.h"

namespace kvq::intake {

AnnotationLayerReader DefaultAnnotationLayerReader() {
    return [](const std::string&) { return std::vector<std::u16string>{}; };
}

namespace {

// `text` with every occurrence of `what` replaced, both without regard to
// case; the result in lower case.
std::u16string replace_no_case(std::u16string_view text, std::u16string_view what,
                               std::u16string_view with) {
    // Searching the lowered copy keeps every hit position valid for the text that is cut from it.
    std::u16string lower = LowerCase(text);
    const std::u16string from = LowerCase(what), to = LowerCase(with);
    // An empty search text would match at the same position forever, so it ends here.
    if (from.empty()) return lower;
    std::u16string out;
    size_t at = 0;
    // The search moves on through the source, not the output, so inserted text is never replaced
    // again.
    for (size_t hit; (hit = lower.find(from, at)) != std::u16string::npos; at = hit + from.size())
        out += lower.substr(at, hit - at) + to;
    return out + lower.substr(at);
}

}  // namespace

AnnotationResult ImportAnnotationFiles(Intake& intake, ImportJob& job,
                                       const AnnotationLayerReader& reader) {
    AnnotationResult result;
    // the copy's folder, else the document file's place in the other archive
    // area (the replacement works on the path as the job gives it)
    std::u16string location =
        !job.Kopie.empty()
            ? SingleBackslashes(job.Kopie)
            : replace_no_case(SingleBackslashes(job.Orginal), intake.ArchiveRs, intake.ArchiveNrs);
    // Expanded after the replacement: the archive prefix has to match the path as the job spells
    // it, and references inside the replacement are resolved too.
    location = ExpandEnvVars(location);
    // "C:\a\0001.tif" gives the folder "C:\a\" and the base name "0001".
    const size_t cut = location.find_last_of(u"\\/:");
    const std::u16string folder = cut == std::u16string::npos ? u"" : location.substr(0, cut + 1);
    std::u16string base = cut == std::u16string::npos ? location : location.substr(cut + 1);
    if (const size_t dot = base.rfind(u'.'); dot != std::u16string::npos) base.resize(dot);
    std::string local = intake.Paths.Resolve(folder);
    // Without a mapped folder there is nothing to search; the result stays empty and no error is
    // raised.
    if (folder.empty() || local.empty()) return result;
    while (local.size() > 1 && local.back() == '/') local.pop_back();

    std::vector<std::u16string> files;
    FindFilesRecursive(files, Utf8ToUtf16(local), u"*.iev", false, true);
    auto& con = intake.Con();
    for (const std::u16string& file : files) {
        std::u16string name = file.substr(file.rfind(u'/') + 1);
        name.resize(name.rfind(u'.'));
        if (name.size() < base.size() ||
            !SameText(std::u16string_view(name).substr(0, base.size()), base))
            continue;
        // What follows the base name is the page: for base "0001", "0001_2.iev" leaves "_2" and
        // becomes page 2. A file named exactly like the base has no page and is skipped.
        std::u16string rest = RightChars(name, static_cast<uint16_t>(name.size() - base.size()));
        if (rest.empty()) continue;
        rest.erase(std::remove(rest.begin(), rest.end(), u'_'), rest.end());
        int64_t page = 0;
        // ParseInt64 accepts 64-bit values, so the range is checked separately.
        if (!ParseInt64(rest, page) || page < INT32_MIN || page > INT32_MAX) continue;
        std::string bytes;
        try {
            std::ifstream in(Utf16ToUtf8(file), std::ios::binary);
            if (!in) throw std::runtime_error(Utf16ToUtf8(file) + " kann nicht gelesen werden");
            std::stringstream ss;
            ss << in.rdbuf();
            bytes = ss.str();
            // A throwing reader skips the insert below, so a file it rejects gets no row.
            const std::vector<std::u16string> texts = reader(bytes);
            intake.Line(u"img.ObjectsCount: " + IntToStr(static_cast<long long>(texts.size())));
            for (const auto& t : texts) {
                if (t.empty()) continue;
                result.Text += (result.Text.empty() ? u"" : u"\r\n") +
                               detail::without(detail::trimmed(t), u';');
            }
            intake.Line(u"annotxt: " + result.Text);
        } catch (const std::exception& e) {
            intake.Line(u"Fehler: Beim Lesen einer Annotation: " + Utf8ToUtf16(e.what()));
            continue;
        }
        // The texts are already in the result here and stay there even when the row is refused.
        try {
            con.execute(
                "insert into sys_annotations (gdocid, layer, page, iev) values (:gdocid, 0, :page, "
                ":iev)",
                {{"gdocid", job.Gdocid}, {"page", page}, {"iev", vksql::Value::bytes(bytes)}});
            intake.Line(u"Annotation eingefügt, Seite:" + IntToStr(page));
        } catch (const vksql::Error& e) {
            intake.Line(u"Fehler: Beim Einfügen in die Annotation-Tabelle! " +
                        Utf8ToUtf16(e.what()));
        }
    }
    return result;
}

}  // namespace kvq::intake
