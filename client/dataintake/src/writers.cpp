/*
 * Writes the history rows the import steps leave behind, cuts a document's full text to what the
 * server accepts in one statement, and adds or removes named document links. WriteHistory logs its
 * own failures instead of throwing, so a lost history row does not stop its callers.
 * InsertDocLinks and DeleteDocLinks both split their text with SplitDocLinks, so the same text
 * names the same links in both.
 */
#include "kvq/dataintake/writers.h"

#include <algorithm>

#include "kvq/datetime.h"
#include "kvq/text.h"
#include "helpers.h"

namespace kvq::intake {

using namespace detail;

namespace {

// Without surrounding blanks and without any ";".
std::u16string history_value(std::u16string_view v) { return trimmed(without(v, u';')); }

// UTF-8 length of one UTF-16 unit (a surrogate pair counts 2 + 2).
size_t utf8_units(char16_t c) {
    // By range: "A" takes 1 byte, U+00E4 takes 2 and U+20AC takes 3.
    return c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c < 0xE000) ? 2 : 3;
}

}  // namespace

void WriteHistory(Intake& intake, const ImportJob& job, int32_t taskid, std::u16string_view value1,
                  std::u16string_view value2) {
    if (job.Gdocid == 0) {
        intake.Line(u"Fehler: WriteHistory - Es kann kein Eintrag für Docid 0 erzeugt werden!");
        return;
    }
    std::u16string first(value1);
    // 249 units and the 6 of the mark make exactly 255. Cutting before history_value keeps the
    // limit, since that can only shorten the text. value2 is not cut.
    if (first.size() > 255) first = first.substr(0, 249) + u" {...}";
    try {
        intake.Con().execute(
            "insert into sys_history (gdocid, userid, tstamp, taskid, value1, value2)"
            " values (:gdocid, 1, :tstamp, :taskid, :value1, :value2)",
            {{"gdocid", job.Gdocid},
             {"tstamp", u8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now(), FormatSettings{}))},
             {"taskid", taskid},
             {"value1", u8(history_value(first))},
             {"value2", u8(history_value(value2))}});
    } catch (const std::exception& e) {
        intake.Line(u"Fehler: beim Schreiben in der History-Tabelle! " + Utf8ToUtf16(e.what()));
    }
}

std::u16string trim_vtx_for_mysql(Intake& intake, std::u16string_view text, int64_t limit) {
    try {
        if (limit <= 0) {
            // A missing row, an unreadable number or a failed query all end in the catch below,
            // which goes on with 1048576 bytes.
            try {
                auto r = intake.Con().execute("SHOW VARIABLES LIKE 'max_allowed_packet'");
                limit = std::stoll(r.rows.at(0).at(1).str());
            } catch (const std::exception&) {
                intake.Line(
                    u"Konnte max_allowed_packet nicht ermitteln. Setzte Volltext auf "
                    u"Standardgröße");
                limit = 1048576;
            }
        }
        // the statement and the document's other values need room as well
        const int64_t budget = limit - std::min<int64_t>(kFulltextMargin, limit / 4);
        int64_t bytes = 0;
        size_t keep = 0;
        while (keep < text.size()) {
            // A surrogate pair is taken whole or not at all, so the cut cannot leave half a
            // character at the end.
            const bool pair = text[keep] >= 0xD800 && text[keep] < 0xDC00 && keep + 1 < text.size();
            const int64_t add = pair ? 4 : static_cast<int64_t>(utf8_units(text[keep]));
            // Stops before the budget is reached: with a budget of 750 at most 749 bytes are kept.
            if (bytes + add >= budget) break;
            bytes += add;
            keep += pair ? 2 : 1;
        }
        return std::u16string(text.substr(0, keep));
    } catch (const std::exception& e) {
        intake.Line(u"Fehler bei trim_vtx_for_mysql: " + Utf8ToUtf16(e.what()));
        return {};
    }
}

std::vector<std::u16string> SplitDocLinks(std::u16string_view text) {
    const std::u16string all = trimmed(text);
    std::vector<std::u16string> names;
    // a piece: the ";" that did not cut (they belong to the name), then its text
    std::u16string lead, body;
    // Only the body is trimmed, so a leading ";" stays part of the name. A piece with nothing in
    // it is dropped, which is why "a;" yields just "a".
    auto emit = [&] {
        if (std::u16string t = lead + trimmed(body); !t.empty()) names.push_back(t);
        lead.clear();
        body.clear();
    };
    // A ";" right at the start of a piece is kept, a later one cuts: "a;b" gives "a" and "b",
    // while "a;;b" gives "a" and ";b".
    for (char16_t c : all) {
        if (c != u';')
            body += c;
        else if (lead.empty() && body.empty())
            lead += c;
        else
            emit();
    }
    emit();
    return names;
}

void InsertDocLinks(Intake& intake, ImportJob& job, std::u16string_view links, int64_t gdocid) {
    // Overwrites the job's DocID with the plain number, and it stays that way after the call.
    job.DocID = IntToStr(gdocid);
    const auto names = SplitDocLinks(links);
    if (!job.StatStr.empty()) WriteHistory(intake, job, 4, job.StatStr, u"");
    auto& con = intake.Con();
    for (const auto& name : names) {
        auto r = con.execute(
            "select refid from sys_doclink where gdocid = :gdocid and refname = :refname",
            {{"gdocid", gdocid}, {"refname", u8(name)}});
        // A link that exists gets neither a second row nor a history entry. This also covers a
        // name given twice in one text, as the first is stored by then.
        if (!r.rows.empty()) continue;
        auto ins =
            con.execute("insert into sys_doclink (refname, gdocid) values (:refname, :gdocid)",
                        {{"refname", u8(name)}, {"gdocid", gdocid}});
        const auto refid = static_cast<long long>(ins.insert_id);
        // The row refers to itself, and its refid is not known until the insert is done.
        con.execute("update sys_doclink set reflink = :refid where refid = :refid",
                    {{"refid", refid}});
        WriteHistory(intake, job, 13, name, u"");
    }
    job.StatStr.clear();
}

void DeleteDocLinks(Intake& intake, std::u16string_view links, int64_t gdocid) {
    auto& con = intake.Con();
    for (const auto& name : SplitDocLinks(links))
        con.execute("delete from sys_doclink where gdocid = :gdocid and refname = :refname",
                    {{"gdocid", gdocid}, {"refname", u8(name)}});
}

// The length test also keeps the subtraction from wrapping below zero. "abcdef" with count 2 gives
// "ef".
std::u16string RightChars(std::u16string_view text, uint16_t count) {
    return std::u16string(text.size() <= count ? text : text.substr(text.size() - count));
}

}  // namespace kvq::intake
