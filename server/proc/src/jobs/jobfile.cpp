// Job files and import templates: the INI files in which a document travels
// to the archiving scripts and the import program, and back; queue folders
// of such files.
//
// Rules:
// - Programs outside the server read these files: sections, keys and value
//   forms stay byte for byte as they are (Windows-1252, CR LF, no quotes;
//   velkorn_configobj).
// - The parsed file stays on the document (`config`), so that sections and
//   keys this writer does not know survive a read and a write.
// - A template's file name formed from the archive's name must stay a plain
//   name inside the folder given.
#include <Python.h>

#include <string>

#include "vkproc/calls.h"
#include "dbread.h"
#include "documents/docproc.h"
#include "documents/fields.h"
#include "vkproc/storepath.h"
#include "vk/fieldtype.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/db.h"
#include "vk/module.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"

namespace vkp {

namespace {

namespace sp = storepath;

// The value of `v` compared as a number (3 == 3.0) or exactly as a text.
bool version_is(py::handle v, std::initializer_list<double> numbers,
                std::initializer_list<const char*> texts) {
    // Texts and numbers are matched against separate lists, with no conversion between them: the
    // text "35" is sought among the texts, the number 35.0 among the numbers. A text such as
    // "35.0" matches neither group below, since texts compare exactly.
    if (PyUnicode_Check(v.ptr())) {
        std::string s = vk::str_text(v);
        for (const char* t : texts)
            if (s == t) return true;
        return false;
    }
    // Python counts bool as a kind of int, so it is turned away here before the comparison by
    // value.
    if (v.is_none() || PyBool_Check(v.ptr()) || !PyNumber_Check(v.ptr())) return false;
    for (double n : numbers)
        if (py_equal(v, py::float_(n))) return true;
    return false;
}

// The two groups share no value, and a version may fall in neither. The writer then leaves out
// DOCID altogether, and Status too unless the caller asks for the old number form.
bool legacy_group(py::handle v) {
    return version_is(v, {35, 30, 3, 3.5}, {"35", "30", "3.0", "3.5"});
}
bool current_group(py::handle v) {
    return version_is(v, {40, 4, 3.6, 36}, {"36", "40", "3.6", "4.0"});
}

// A text reduced to Windows-1252, "?" for what the code page lacks.
py::object cp1252(py::handle v) {
    return v.attr("encode")("cp1252", "replace").attr("decode")("cp1252");
}

// PyObject_IsInstance gives -1 on error, so the test is for exactly 1 and not for non-zero.
bool is_datetime(py::handle v) {
    return PyObject_IsInstance(v.ptr(), vk::imported("datetime").attr("datetime").ptr()) == 1;
}
// True for a date-time as well, because datetime derives from date. Callers that tell the two
// apart must ask is_datetime first.
bool is_date(py::handle v) {
    return PyObject_IsInstance(v.ptr(), vk::imported("datetime").attr("date").ptr()) == 1;
}

// "Termin"/"Alarm": a date-time, a date, or the value unchanged.
py::object task_date(py::handle v) {
    if (v.is_none()) return py::str("");
    // The date-time test has to stay ahead of the date test: in the other order a Termin of
    // 2024-03-10 14:30 would be written as "2024-03-10" and lose its time. Texts, such as values
    // read from a job file, fall through to the last line unchanged.
    if (is_datetime(v)) return v.attr("strftime")("%Y-%m-%d %H:%M:%S");
    if (is_date(v)) return v.attr("strftime")("%Y-%m-%d");
    return py::reinterpret_borrow<py::object>(v);
}

// Gives the section to write into, creating it when absent and keeping the keys of one that is
// there. The section is fetched again from the config instead of handing back the new dict, so
// that later writes go to the object the config really holds.
py::object sect(py::object config, const char* name) {
    if (!config.contains(name)) config[name] = py::dict();
    return config[name];
}

// The value of an index field in its file form.
py::object field_text(py::object self, py::handle f, bool current) {
    py::object v = vk::addfield(f).value();
    // Falsy values end here, so the number 0 and an empty list are written as an empty text, just
    // like none.
    if (!vk::truthy(v)) return py::str("");
    py::object t = vk::addfield(f).type();
    // Types 7 and 8 are written with a decimal comma: 12.5 becomes "12,5". In a list the
    // replacement is done item by item before joining, so [1.5, 2] becomes "1,5;2".
    // JobReader::fields splits such a value at ";" again but leaves the commas as they are.
    const bool number = equals_int(t, 7) || equals_int(t, 8);
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        std::string out;
        bool first = true;
        for (py::handle item : v) {
            if (!first) out += ";";
            first = false;
            std::string s = vk::str_text(item);
            if (number)
                for (char& c : s)
                    if (c == '.') c = ',';
            out += s;
        }
        return py::str(out);
    }
    // Type 1 holds a date in day-first form: 1 March 2024 becomes "01.03.2024". A text is taken to
    // be in its file form already. Any other value must offer strftime, otherwise the error passes
    // to the caller of write_to_file.
    if (equals_int(t, 1)) {
        if (PyUnicode_Check(v.ptr())) return v;
        return v.attr("strftime")("%d.%m.%Y");
    }
    if (number) return py::str(v).attr("replace")(".", ",");
    // Characters outside Windows-1252 turn into "?" here, ahead of the config's own cp1252
    // encoding. Under the old schema the text goes on unreduced.
    if (current && PyUnicode_Check(v.ptr())) {
        vk::Logger log(vk::processing(self).log());
        log.debug("%s", v);
        log.debug("%s", py::type::handle_of(v).attr("__name__"));
        return cp1252(v);
    }
    return v;
}

// The grid columns of the document's grid fields as fields of type 14.
void add_grid_columns(py::handle doc) {
    py::object fields = vk::doc(doc).fields();
    // The loop adds entries to `fields`, and Python raises an error when a dictionary grows while
    // it is walked. The values are therefore copied into a list first, which also keeps the new
    // columns from being visited.
    py::list snapshot(fields.attr("values")());
    for (py::handle f : snapshot) {
        if (!equals_int(vk::addfield(f).type(), vk::zfld13_Grid)) continue;
        py::object q = vk::addfield(f).values_query();
        if (q.is_none()) continue;
        // The grid definition may be XML text or an object that has been parsed already. Only the
        // text needs converting; a result without `columns` is skipped.
        py::object grid = PyUnicode_Check(q.ptr()) ? xml_module().attr("xml_to_object")(q) : q;
        if (grid.is_none() || !py::hasattr(grid, "columns")) continue;
        for (py::handle c : grid.attr("columns")) {
            py::object add = c.attr("fieldname");
            // A column whose fieldname is already a key is left alone. This keeps existing fields
            // and their values, and makes a second write of the same document add nothing.
            if (fields.contains(add)) continue;
            py::object nf = make("VelkornAddfield");
            const vk::view::Addfield column(nf);
            column.set_name(c.attr("name"));
            column.set_add(add);
            column.set_type(py::int_(int{vk::zfld14_GridColumn}));
            fields[add] = nf;
        }
    }
}

// Step 6 of the writer: status and states from the document's states.
void derive_states(py::handle doc, bool legacy) {
    // Brings status and states up to date on the document itself before JobWriter::document reads
    // them. Bit 0 of the status word means "in progress"; the single states start at bit 1.
    py::int_ one(1);
    auto set_progress = [&](py::object status) {
        if (vk::truthy(vk::doc(doc).in_progress())) status = status | one;
        vk::doc(doc).set_status(status);
    };
    if (legacy) {
        py::object sd = vk::doc(doc).statusdict();
        // Without a state dictionary the stored status number is kept and at most gains bit 0. It
        // is not reset to 0.
        if (!vk::truthy(sd)) {
            if (vk::truthy(vk::doc(doc).in_progress()))
                vk::doc(doc).set_status(py::object(vk::doc(doc).status()) | one);
            return;
        }
        py::object status = py::int_(0);
        // The position in the dictionary decides the bit. With the first and third values set and
        // the document in progress: 1<<1 is 2, 1<<3 is 8, together 10, and bit 0 makes it 11.
        long i = 1;
        for (py::handle v : sd.attr("values")()) {
            if (vk::truthy(v)) status = status | py::int_(1L << i);
            // Counted for unset values too, otherwise every later state would slip to a lower bit.
            ++i;
        }
        set_progress(status);
        return;
    }
    // Maps an index column's id to the word of bits set in that column. Fields that share a column
    // are combined with OR: masks 1 and 4 on column 3 give {3: 5}.
    py::dict states;
    py::object status = py::int_(0);
    long i = 1;
    for (py::handle f : vk::doc(doc).statefields().attr("values")()) {
        if (vk::truthy(vk::statefield(f).value())) {
            // The shift is done on Python integers, which grow as needed, so a large number of
            // state fields cannot overflow a C++ long here.
            status = status | (py::int_(1) << py::int_(i));
            py::object col = vk::statefield(f).indexcolumnid();
            py::object mask = vk::statefield(f).bitmask();
            // a definition without a bit (mask 0) sets nothing in the word
            if (!mask.is_none() && vk::truthy(mask))
                states[col] =
                    states.contains(col) ? py::object(py::object(states[col]) | mask) : mask;
        }
        ++i;
    }
    // Key 0 carries the resubmission flag in bit 0 and is present in every case, with 0 when
    // nothing is set. A document without any state thus ends up with {0: 0}, which the writer
    // turns into an empty Status.
    if (vk::doc(doc).in_resub())
        states[py::int_(0)] =
            states.contains(py::int_(0)) ? py::object(py::object(states[py::int_(0)]) | one) : one;
    else if (!states.contains(py::int_(0)))
        states[py::int_(0)] = py::int_(0);
    // Replaces the states and the status the document held. For versions outside the legacy group,
    // whatever was read earlier is overwritten by what the state fields say now.
    vk::doc(doc).set_states(states);
    set_progress(status);
}

// The first value of `section` (and its sub-sections) that a reader of the
// job file would not see as one value: a line break would start a new key
// for readers that do not know quoted multi-line values (the import
// program), and a leading triple quote opens one for those that do.  Empty
// when there is none.
std::string unsafe_key(py::handle section) {
    // Walks the section as a plain dict, so the argument must really be one; the cast does not
    // check. For sub-sections the names are joined on the way back, giving for example
    // "Tasks/Notiz" for the log.
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        py::handle v = kv.second;
        if (PyDict_Check(v.ptr())) {
            std::string inner = unsafe_key(v);
            if (!inner.empty()) return vk::str_text(kv.first) + "/" + inner;
            continue;
        }
        if (!PyUnicode_Check(v.ptr())) continue;
        std::string t = vk::str_text(v);
        // rfind with position 0 tests the start of the text only, so triple quotes further inside
        // a value are accepted. Line breaks are refused anywhere in it.
        if (t.find_first_of("\r\n") != std::string::npos || t.rfind("\'\'\'", 0) == 0 ||
            t.rfind("\"\"\"", 0) == 0)
            return vk::str_text(kv.first);
    }
    return {};
}

// The encoding and list_values given here match those in read_from_file. They must stay the same
// on both sides, or a file would not read back as it was written. Lists are joined and split at
// ";" by this code, not by the config.
py::object new_config(bool empty_values) {
    return vk::imported("velkorn_configobj")
        .attr("ConfigObj")(py::arg("encoding") = "cp1252", py::arg("list_values") = false,
                           py::arg("write_empty_values") = empty_values);
}

// The sections of a job file, each written from the document's values
// (empty ones too when the document asks for them).
struct JobWriter {
    // `legacy` and `current` are never both true but may both be false. `use35` asks for the
    // numeric Status whatever the version, and `empty` for keys without a value. derive_states
    // must have run before document() is called.
    py::object self, doc, config;
    bool empty, legacy, current, use35;

    // Wanted means truthy, unless empty values are asked for. A 0 therefore counts as no value.
    bool wanted(py::handle x) const { return empty || vk::truthy(x); }
    static py::object or_empty(py::handle x) {
        return vk::truthy(x) ? py::reinterpret_borrow<py::object>(x) : py::object(py::str(""));
    }
    // An unwanted value leaves its key untouched and does not delete it, so a key that came in
    // with a config read earlier stays with the value it had.
    void put(py::object sec, const char* key, py::handle x) const {
        if (wanted(x)) sec[key] = or_empty(x);
    }

    // [Version] and [Archiv].
    void archive(py::handle version) {
        if (wanted(version)) sect(config, "Version")["Version"] = or_empty(version);
        {
            py::object a = vk::doc(doc).archive(), t = vk::doc(doc).tblname(),
                       p = vk::doc(doc).profile(), id = vk::doc(doc).arcid();
            // One set value is enough to write all four keys, with empty texts for the others.
            // Most other sections decide key by key.
            if (empty || vk::truthy(a) || vk::truthy(t) || vk::truthy(p) || vk::truthy(id)) {
                py::object s = sect(config, "Archiv");
                s["Profil"] = or_empty(p);
                s["Name"] = or_empty(a);
                s["Tabelle"] = or_empty(t);
                s["Arcid"] = or_empty(id);
            }
        }
    }

    // [Document]: ids, title, paths, user, full text, states, OCR, tags,
    // date, filter and pages.
    void document() {
        py::object d = sect(config, "Document");
        py::object arcid = vk::doc(doc).arcid(), gdocid = vk::doc(doc).gdocid();
        // The legacy form joins archive id and docid, so 12 and 345 give "12.345"; without an
        // archive id it is just "345". JobReader::document splits at the dot to get both back.
        if (legacy) {
            py::object docid = vk::doc(doc).docid();
            if (wanted(docid)) {
                if (vk::truthy(arcid) && vk::truthy(docid))
                    d["DOCID"] = py::str("{}.{}").format(py::int_(arcid), py::int_(docid));
                else
                    d["DOCID"] =
                        vk::truthy(docid) ? py::object(py::str(docid)) : py::object(py::str(""));
            }
        } else if (current) {
            // This form uses gdocid in place of docid and puts 0 where the archive id is missing:
            // "12.345" or "0.345". Unlike the legacy branch it writes the key even when there is
            // no id.
            if (vk::truthy(arcid) && vk::truthy(gdocid))
                d["DOCID"] = py::str("{}.{}").format(arcid, gdocid);
            else if (vk::truthy(gdocid))
                d["DOCID"] = py::str("0.{}").format(gdocid);
            else
                d["DOCID"] = py::str("");
        }
        put(d, "gdoc_id", gdocid);
        {
            py::object title = vk::doc(doc).title();
            // Titles are reduced to Windows-1252 whatever the version, while index field texts are
            // reduced only outside the old schema.
            if (wanted(title))
                d["Titel"] = vk::truthy(title) && PyUnicode_Check(title.ptr()) ? cp1252(title)
                                                                               : or_empty(title);
        }
        put(d, "Orginal", vk::doc(doc).docloc());
        put(d, "Kopie", vk::doc(doc).extloc());
        put(d, "Quelle", vk::doc(doc).oriloc());
        put(d, "Benutzer", vk::doc(doc).user());
        put(d, "userid", vk::doc(doc).userid());
        {
            py::object ftx = vk::doc(doc).ftx(), txtloc = vk::doc(doc).txtloc();
            // Full text held on the document wins over the path to a text file; both end up under
            // the same key. A VelkornFulltext object is unpacked to its text, anything else is
            // written as it stands. On reading, the value goes to `txtloc`.
            if (vk::truthy(ftx)) {
                if (exact(ftx, "VelkornFulltext"))
                    d["Volltext"] = or_empty(ftx.attr("text"));
                else
                    d["Volltext"] = ftx;
            } else if (vk::truthy(txtloc)) {
                d["Volltext"] = txtloc;
            } else if (empty) {
                d["Volltext"] = py::str("");
            }
        }
        {
            py::object status = vk::doc(doc).status(), states = vk::doc(doc).states();
            if (empty || vk::truthy(status) || vk::truthy(states)) {
                // Status has two forms under one key: a single number here, or column:word pairs
                // below. JobReader::document picks the form to expect by the version, not by
                // looking at the text.
                if (legacy || use35) {
                    d["Status"] =
                        vk::truthy(status) ? py::object(py::str(status)) : py::object(py::str(""));
                } else if (current) {
                    std::string pairs;
                    // The cast needs a real dict. derive_states has stored one by now, since a
                    // version in the current group is not in the legacy group. States {3: 5, 0: 0}
                    // become "3:5;0:0", and {0: 0} alone becomes an empty text.
                    for (auto kv : py::reinterpret_borrow<py::dict>(states)) {
                        if (!pairs.empty()) pairs += ";";
                        pairs += vk::str_text(kv.first) + ":" + vk::str_text(kv.second);
                    }
                    d["Status"] = py::str(pairs == "0:0" ? std::string() : pairs);
                }
            }
        }
        put(d, "StatStr", vk::doc(doc).statstr());
        {
            py::object q = vk::doc(doc).ocrqf();
            // The defaults -1 and "OMP" appear only when empty values are asked for; otherwise a
            // missing value leaves the key out. A quality of 0 is falsy and is treated as missing
            // as well.
            if (wanted(q)) d["OCR_QF"] = vk::truthy(q) ? q : py::object(py::int_(-1));
            py::object t = vk::doc(doc).ocrtype();
            if (wanted(t)) d["OCR_Typ"] = vk::truthy(t) ? t : py::object(py::str("OMP"));
        }
        {
            py::object tags = vk::doc(doc).tags();
            if (wanted(tags)) {
                std::string joined;
                if (vk::truthy(tags))
                    for (py::handle t : tags) {
                        if (!joined.empty()) joined += ";";
                        joined += vk::str_text(t);
                    }
                d["Schlagworte"] = py::str(joined);
            }
        }
        {
            py::object date = vk::doc(doc).date();
            if (wanted(date)) {
                // None gets this far only when empty values are wanted. Texts are taken over
                // unchanged; other values are formatted in the form that JobReader::document
                // parses back with strptime.
                if (date.is_none())
                    d["Datum"] = py::str("");
                else if (PyUnicode_Check(date.ptr()))
                    d["Datum"] = date;
                else
                    d["Datum"] = date.attr("strftime")("%Y-%m-%d %H:%M:%S");
            }
        }
        {
            py::object f = vk::doc(doc).filter();
            if (wanted(f)) {
                // A list becomes one text joined with ";", which the reader splits again. A filter
                // that is already a text is kept.
                py::object out = PyList_Check(f.ptr()) ? py::object(vk::join(";", f)) : f;
                d["Filter"] = or_empty(out);
            }
        }
        put(d, "Pages", vk::doc(doc).pages());
    }

    // [Hash] and [Referenz].
    void references() {
        if (wanted(vk::doc(doc).sha1()))
            sect(config, "Hash")["SHA1"] = or_empty(vk::doc(doc).sha1());
        {
            py::object links = vk::doc(doc).links();
            if (wanted(links)) {
                py::object s = sect(config, "Referenz");
                py::list l = vk::truthy(links) ? py::list(links) : py::list();
                // Anzahl tells the reader how far to count. Keys with higher numbers, left from a
                // longer list in a config read before, are not removed here, but
                // JobReader::references stops at Anzahl.
                s["Anzahl"] = py::int_(py::len(l));
                long i = 1;
                for (py::handle e : l) s[py::str("Referenz" + std::to_string(i++))] = py::str(e);
            }
        }
    }

    // [SVN].
    void svn() {
        // Pairs the document's attribute with its key in the file. The table in
        // JobReader::tasks_and_versions lists the same pairs the other way round, and a change in
        // one needs the same change in the other.
        static const char* svn[][2] = {{"svn_link", "SVN_Link"},
                                       {"svn_version", "SVN_Version"},
                                       {"svn_revision", "SVN_Revision"},
                                       {"svn_date", "SVN_Datum"},
                                       {"svn_info", "SVN_Info"}};
        bool any = empty;
        for (auto& p : svn) any = any || vk::truthy(doc.attr(p[0]));
        if (any) {
            py::object s = sect(config, "SVN");
            for (auto& p : svn) put(s, p[1], doc.attr(p[0]));
        }
    }

    // [Tasks]: date, alarm, editor, note and timer options.
    void tasks() {
        py::object target = vk::doc(doc).target_date(), alarm = vk::doc(doc).alarm(),
                   alarm_date = vk::doc(doc).alarm_date(), editor = vk::doc(doc).editor(),
                   info = vk::doc(doc).info(), timer = vk::doc(doc).timeroptions();
        if (empty || vk::truthy(target) || vk::truthy(alarm) || vk::truthy(editor) ||
            vk::truthy(info) || vk::truthy(timer)) {
            py::object s = sect(config, "Tasks");
            if (wanted(target)) s["Termin"] = task_date(vk::truthy(target) ? target : py::none());
            if (empty || vk::truthy(alarm) || vk::truthy(alarm_date)) {
                py::object a;
                // An alarm date set on the document takes precedence over the number of days.
                // Without one, the days are added to the target: 10 March with alarm 2 gives 12
                // March. With neither, the key is written empty.
                if (!alarm_date.is_none())
                    a = task_date(vk::truthy(alarm_date) ? alarm_date : py::none());
                else if (vk::truthy(alarm) && vk::truthy(target))
                    // A template read back carries its alarm days as text.
                    a = task_date(target +
                                  vk::imported("datetime")
                                      .attr("timedelta")(py::arg("days") = vk::to_int(alarm)));
                else
                    a = py::str("");
                s["Alarm"] = a;
            }
            put(s, "Bearbeiter", editor);
            put(s, "Notiz", info);
            // The default "0" appears only when empty values are asked for.
            if (wanted(timer))
                s["TimerOptionen"] = vk::truthy(timer) ? timer : py::object(py::str("0"));
        }
    }

    // [Zusatzfelder]: the index fields with their texts.
    void fields() {
        py::object fields = vk::doc(doc).fields();
        if (empty || vk::truthy(fields)) {
            const bool legacy_fields = old_schema(vk::doc(doc).version());
            // This may add entries to the document's fields, so it has to run before the fields
            // are fetched again and counted for Felder.
            if (!legacy_fields) add_grid_columns(doc);
            fields = vk::doc(doc).fields();
            // Replaced as a whole, unlike the other sections. Had the earlier file held five
            // fields and the document now three, ZusTitel4 and ZusTitel5 would otherwise stay
            // behind.
            config["Zusatzfelder"] = py::dict();
            py::object s = config["Zusatzfelder"];
            s["Felder"] = py::int_(py::len(fields));
            long i = 1;
            // The fields are numbered from 1 in dictionary order, and each number ties together
            // title, field name and value. The reader relies on the numbers running up to Felder.
            for (py::handle f : fields.attr("values")()) {
                std::string n = std::to_string(i++);
                s[py::str("ZusTitel" + n)] = or_empty(vk::addfield(f).name());
                s[py::str("ZusFeld" + n)] = or_empty(vk::addfield(f).add());
                s[py::str("ZusWert" + n)] = field_text(self, f, !legacy_fields);
            }
        }
    }

    // [Parameter].
    void params() {
        py::object params = vk::doc(doc).params();
        if (wanted(params)) {
            py::object s = sect(config, "Parameter");
            // None is written as the word "None" and comes back from the file as that text, not as
            // none.
            if (vk::truthy(params))
                for (auto kv : py::reinterpret_borrow<py::dict>(params))
                    s[py::str(kv.first)] = kv.second.is_none()
                                               ? py::object(py::str("None"))
                                               : py::reinterpret_borrow<py::object>(kv.second);
        }
    }
};

}  // namespace

// Returns True once the file is written, False when there is no document, no name, a value that
// cannot be written or a failing write. Errors raised while the sections are being filled are not
// caught here and reach the caller.
py::object write_to_file(py::object self, py::object doc, py::object jobname,
                         py::object usestatus35) {
    if (doc.is_none()) return py::bool_(false);
    vk::Logger log(vk::processing(self).log());
    // The name given wins over the document's temporary name. Only when both are empty is nothing
    // written.
    std::string name = vk::truthy(jobname) ? vk::str_text(jobname) : std::string();
    if (name.empty()) {
        py::object t = vk::doc(doc).tempname_object();
        if (vk::truthy(t)) name = vk::str_text(t);
    }
    if (name.empty()) {
        log.debug("kein Job.tempname vorhanden");
        return py::bool_(false);
    }
    // A bare name gets ".job", so "a17" becomes "a17.job"; a name that has an extension, such as
    // the ".tpl" of a template, is kept.
    if (sp::extension_of(name).empty()) name += ".job";
    const bool empty = vk::truthy(vk::doc(doc).write_empty_values());
    py::object config = vk::doc(doc, vk::or_none).config();
    if (config.is_none() || py::len(config) == 0) {
        config = new_config(empty);
        vk::doc(doc).set_config(config);
    }
    // The config may have been read from another file. Setting the name here makes write() go to
    // the job file asked for and not back to its source.
    config.attr("filename") = py::str(name);

    py::object v = vk::doc(doc).version();
    const bool legacy = legacy_group(v);
    // Must come before the writer is run, because JobWriter::document reads the status and states
    // that are set here.
    derive_states(doc, legacy);
    JobWriter w{self, doc, config, empty, legacy, current_group(v), vk::truthy(usestatus35)};
    w.archive(v);
    w.document();
    w.references();
    w.svn();
    w.tasks();
    w.fields();
    w.params();
    // JobWriter has already settled which empty keys exist, for instance Tabelle beside a filled
    // Name. The setting is turned on whatever the document says, so that those keys reach the
    // file.
    config.attr("write_empty_values") = true;
    // Checked over the whole config, including sections this writer does not know, and before the
    // file is touched. One bad value stops the whole write, though the document's config, status
    // and states have been changed by then.
    const std::string bad = unsafe_key(config);
    if (!bad.empty()) {
        log.error("Jobfile %s nicht geschrieben: Zeilenumbruch im Wert von %s", name, py::str(bad));
        return py::bool_(false);
    }
    try {
        config.attr("write")();
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler beim Jobfile%s", name);
        return py::bool_(false);
    }
    log.debug("Jobfile geschrieben: %s", name);
    return py::bool_(true);
}

namespace {

bool is_file(const std::string& path) {
    return vk::truthy(vk::imported("os").attr("path").attr("isfile")(py::str(path)));
}

// The exact name when that file exists, else a file of the same folder whose
// name matches without regard to case (job files come from Windows
// programs); "" when there is none.
std::string find_file(const std::string& path) {
    // The exact name is tried first, so the folder is listed only when that fails.
    if (is_file(path)) return path;
    std::string folder = sp::folder_of(path);
    std::string want = vk::str_text(vk::lower(py::str(std::string(sp::name_of(path)))));
    py::object os = vk::imported("os");
    try {
        // Listing order is not defined by Python, so if two names differ only in case, either may
        // be returned. An empty folder means the current one, and the hit then stays a bare name.
        for (py::handle n : os.attr("listdir")(py::str(folder.empty() ? "." : folder))) {
            if (vk::str_text(vk::lower(n)) != want) continue;
            std::string hit =
                folder.empty() ? vk::str_text(n) : sp::join({folder, vk::str_text(n)});
            if (is_file(hit)) return hit;
        }
    } catch (py::error_already_set& e) {
        // A folder that is missing or cannot be read counts as "no such file". Other errors are
        // passed on.
        if (!e.matches(PyExc_OSError)) throw;
    }
    return {};
}

// The id of the archive of this name, or none (every failure absorbed).
py::object archive_id(py::object self, py::object con, py::object db, py::object name) {
    try {
        py::object v = vk::con(con).version();
        std::string sql;
        // The name column differs between the schemas, and a version of neither kind gives none
        // without a query. The name itself is bound as a parameter.
        if (old_schema(v))
            sql = "select * from sys_arc where ARC_Name = :name";
        else if (schema36(v))
            sql = "select * from sys_arc where arcname = :name";
        else
            return py::none();
        py::dict p;
        p["name"] = name;
        py::object row = vk::db::retried(con, db, vk::db::statement(sql, p), vk::db::Fetch::One,
                                         [](py::error_already_set&) {});
        vk::Logger(vk::processing(self).log()).debug("%s", row);
        // Ellipsis marks "query ran, no such archive" and is kept apart from none, which stands
        // for a failure or an unknown schema. JobReader::archive leaves the document's archive id
        // alone on Ellipsis but sets it to none in the other case.
        if (row.is_none()) return py::reinterpret_borrow<py::object>(py::handle(Py_Ellipsis));
        return col(row, 0);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::none();
    }
}

}  // namespace

namespace {

// The sections of a job file read into a document.
struct JobReader {
    py::object self, doc, c, con, db;

    // get() does no check of its own and raises KeyError for a missing key, so each call is made
    // after has() for the same pair.
    bool has(const char* s, const char* k) const { return c.contains(s) && c[s].contains(k); }
    py::object get(const char* s, const char* k) const { return c[s][k]; }

    // [Version] and [Archiv].
    void archive() {
        if (has("Version", "Version")) {
            // The text passes through a float, so "3.0" is accepted: it gives 3, which is stored
            // as 35. A text that is no number raises an error that is not caught here and ends the
            // reading.
            py::object n = vk::to_int(py::float_(get("Version", "Version")));
            vk::doc(doc).set_version(equals_int(n, 3) ? py::int_(35) : n);
        }
        if (has("Archiv", "Profil")) vk::doc(doc).set_profile(get("Archiv", "Profil"));
        if (has("Archiv", "Name")) {
            vk::doc(doc).set_archive(get("Archiv", "Name"));
            // The id is looked up by the archive's name; the Arcid key that the writer puts in the
            // file is not read. A DOCID with an archive part replaces this id later, in
            // document().
            py::object id = archive_id(self, con, db, vk::doc(doc).archive());
            if (id.ptr() != Py_Ellipsis) vk::doc(doc).set_arcid(id);
        }
        if (has("Archiv", "Tabelle")) vk::doc(doc).set_tblname(get("Archiv", "Tabelle"));
    }

    // [Document]: title, date, ids, paths, states and the other values.
    void document() {
        if (!c.contains("Document")) return;
        if (has("Document", "Titel")) vk::doc(doc).set_title(get("Document", "Titel"));
        if (has("Document", "Datum")) {
            // A date that does not parse, including the empty text the writer may leave, keeps the
            // document's date as it was. Only a missing key sets the current time, cut to whole
            // seconds to suit the file's format.
            try {
                vk::doc(doc).set_date(
                    vk::imported("datetime")
                        .attr("datetime")
                        .attr("strptime")(get("Document", "Datum"), "%Y-%m-%d %H:%M:%S"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        } else {
            vk::doc(doc).set_date(vk::imported("datetime")
                                      .attr("datetime")
                                      .attr("now")()
                                      .attr("replace")(py::arg("microsecond") = 0));
        }
        if (has("Document", "DOCID")) {
            py::object id = get("Document", "DOCID");
            if (vk::truthy(id)) {
                // "12.345" sets archive id 12 and docid 345, while "345" sets the docid alone and
                // keeps the archive id found by name. An empty value clears the docid; a missing
                // key leaves it as it is.
                py::list parts = vk::split(id, ".");
                if (py::len(parts) > 1) {
                    vk::doc(doc).set_arcid(vk::to_int(parts[0]));
                    vk::doc(doc).set_docid(vk::to_int(parts[1]));
                } else {
                    vk::doc(doc).set_docid(vk::to_int(id));
                }
            } else {
                vk::doc(doc).set_docid(py::none());
            }
        }
        // Values are taken over as texts without conversion. Volltext and Schlagworte go to
        // `txtloc` and `tagloc`, not to the attributes from which the writer first takes them.
        static const char* plain[][2] = {{"Orginal", "docloc"},     {"Kopie", "extloc"},
                                         {"Quelle", "oriloc"},      {"Volltext", "txtloc"},
                                         {"Schlagworte", "tagloc"}, {"Benutzer", "user"}};
        for (auto& p : plain)
            if (has("Document", p[0])) doc.attr(p[1]) = get("Document", p[0]);
        if (has("Document", "Status")) {
            py::object s = get("Document", "Status");
            // Depends on the version already being set from the file by archive(). With the number
            // 36, "3:5;0:0" is read as pairs and gives states[3] = 5 and states[0] = 0; otherwise
            // the text is read as one number.
            if (!PyUnicode_Check(vk::doc(doc).version().ptr()) &&
                equals_int(vk::doc(doc).version(), 36)) {
                if (vk::truthy(s)) {
                    py::object states = vk::doc(doc).states();
                    for (py::handle item : vk::split(s, ";")) {
                        py::list cm = vk::split(item, ":");
                        // A damaged pair is skipped by itself, and so is one whose parts are no
                        // numbers; the remaining pairs still count.
                        if (py::len(cm) != 2) continue;
                        try {
                            states[vk::to_int(cm[0])] = vk::to_int(cm[1]);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_ValueError)) throw;
                        }
                    }
                }
            } else {
                // Stays 0 for an empty text or one that is no number, so the status is set in
                // every case once the key exists.
                py::object n = py::int_(0);
                try {
                    if (vk::truthy(s)) n = vk::to_int(s);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                }
                vk::doc(doc).set_status(n);
            }
        }
        // Herkunft, Dateiname and type are read here but not set by JobWriter. On a later write
        // they survive through the config kept on the document.
        static const char* more[][2] = {{"StatStr", "statstr"},    {"OCR_Typ", "ocrtype"},
                                        {"OCR_QF", "ocrqf"},       {"Herkunft", "origin"},
                                        {"Dateiname", "filename"}, {"type", "filetype"}};
        for (auto& p : more)
            if (has("Document", p[0])) doc.attr(p[1]) = get("Document", p[0]);
        if (has("Document", "Filter"))
            vk::doc(doc).set_filter(vk::split(get("Document", "Filter"), ";"));
    }

    // [Tasks], [Hash] and [SVN].
    void tasks_and_versions() {
        // Dates arrive as texts and are not parsed. On a later write task_date passes a Termin of
        // this kind through unchanged.
        static const char* tasks[][2] = {{"Termin", "target_date"},
                                         {"Alarm", "alarm"},
                                         {"Bearbeiter", "editor"},
                                         {"Notiz", "info"},
                                         {"TimerOptionen", "timeroptions"}};
        for (auto& p : tasks)
            if (has("Tasks", p[0])) doc.attr(p[1]) = get("Tasks", p[0]);
        if (has("Hash", "SHA1")) vk::doc(doc).set_sha1(get("Hash", "SHA1"));
        static const char* svn[][2] = {{"SVN_Link", "svn_link"},
                                       {"SVN_Version", "svn_version"},
                                       {"SVN_Revision", "svn_revision"},
                                       {"SVN_Datum", "svn_date"},
                                       {"SVN_Info", "svn_info"}};
        for (auto& p : svn)
            if (has("SVN", p[0])) doc.attr(p[1]) = get("SVN", p[0]);
    }

    // [Referenz]: the document's links.
    void references() {
        if (has("Referenz", "Anzahl")) {
            long n = vk::to_int(get("Referenz", "Anzahl")).cast<long>();
            py::object links = vk::doc(doc).links();
            for (long i = 1; i <= n; ++i) {
                std::string k = "Referenz" + std::to_string(i);
                // A gap in the numbering is skipped and does not end the loop. The links are
                // appended, so those already on the document stay in front.
                if (has("Referenz", k.c_str())) links.attr("append")(get("Referenz", k.c_str()));
            }
        }
    }

    // [Zusatzfelder]: the index fields.
    void fields() {
        if (has("Zusatzfelder", "Felder")) {
            long n = vk::to_int(get("Zusatzfelder", "Felder")).cast<long>();
            py::object fields = vk::doc(doc).fields();
            for (long i = 1; i <= n; ++i) {
                std::string s = std::to_string(i);
                py::object f = make("VelkornAddfield");
                std::string t = "ZusTitel" + s, a = "ZusFeld" + s, w = "ZusWert" + s;
                const vk::view::Addfield field(f);
                if (has("Zusatzfelder", t.c_str())) field.set_name(get("Zusatzfelder", t.c_str()));
                if (has("Zusatzfelder", a.c_str())) field.set_add(get("Zusatzfelder", a.c_str()));
                if (has("Zusatzfelder", w.c_str())) {
                    py::object v = get("Zusatzfelder", w.c_str());
                    // A ";" anywhere turns the value into a list, the reverse of the joining in
                    // field_text: "a;b" becomes two items. The field's type is not in the file, so
                    // it cannot be consulted here.
                    field.set_value(vk::contains(v, py::str(";")) ? py::object(vk::split(v, ";"))
                                                                  : v);
                }
                // Keyed by the title, so of two fields with the same title the later one remains.
                // add_grid_columns, in contrast, uses the column's fieldname as key.
                fields[field.name()] = f;
            }
        }
    }

    // [Parameter].
    void params() {
        if (c.contains("Parameter")) {
            py::object params = vk::doc(doc).params();
            py::object sec = c["Parameter"];
            for (py::handle k : sec.attr("keys")()) params[k] = sec[k];
        }
    }
};

}  // namespace

// Mind the return values: None means the document was read, but also that there was no usable
// document or file name. False means the file was not found or could not be parsed.
py::object read_from_file(py::object self, py::object doc, py::object jobname) {
    vk::Logger log(vk::processing(self).log());
    log.debug("read_from_file");
    if (doc.is_none() || !exact(doc, "VelkornDocument")) return py::none();
    // The connection is chosen by the profile the document has before reading. A profile named in
    // the file is stored later and does not affect the archive lookup.
    auto [con, db] = profile_of(self, vk::doc(doc).profile());
    std::string path = vk::truthy(jobname) ? vk::str_text(jobname) : std::string();
    const std::string temp = vk::truthy(vk::doc(doc).tempname_object())
                                 ? vk::str_text(vk::doc(doc).tempname_object())
                                 : "";
    // A given name that is no existing file gives way to the temporary name. That name is held
    // without its extension, as get_from_dir leaves it, so ".job" is added: "a17" is looked for as
    // "a17.job".
    if (!path.empty()) {
        if (!is_file(path)) path = temp + ".job";
    } else if (!temp.empty()) {
        path = temp + ".job";
    } else {
        log.debug("es wurde kein Job gelesen oder self.tempname ist leer");
        return py::none();
    }
    std::string found = find_file(path);
    if (found.empty()) {
        log.debug("Die Datei %s konnte nicht gefunden werden", path);
        return py::bool_(false);
    }
    // From here on the name is used as it is spelled on disk, both for opening and for the
    // document's path.
    path = found;
    py::object c;
    try {
        c = vk::imported("velkorn_configobj")
                .attr("ConfigObj")(
                    py::str(path), py::arg("encoding") = "cp1252", py::arg("list_values") = false,
                    py::arg("write_empty_values") = vk::truthy(vk::doc(doc).write_empty_values()));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Die Datei %s konnte nicht gelesen werden", path);
        return py::bool_(false);
    }
    // Kept on the document so that a later write_to_file fills this same config and carries over
    // the keys nobody here reads.
    vk::doc(doc).set_config(c);
    JobReader r{self, doc, c, con, db};
    // The archive part goes first: document() needs the version it sets in order to read Status,
    // and may then replace the archive id with the one in DOCID.
    r.archive();
    r.document();
    r.tasks_and_versions();
    r.references();
    r.fields();
    r.params();
    vk::doc(doc).set_path(py::str(path));
    return py::none();
}

namespace {

// ------------------------------------------------------------------ templates

// The profile's archive for undistributed documents, by its id or else by
// its name; none where it names none or it cannot be found.
py::object undistributed_template_archive(py::handle con, py::handle db, const char* name_col,
                                          const vk::Logger& log) {
    py::object arcid = py::none();
    try {
        py::object undist_id = vk::con(con, vk::or_none).undistributed_arcid();
        py::object undist = vk::con(con, vk::or_none).undistributed();
        // An id in the profile wins and is used without a query; the name is looked up only when
        // there is no id.
        if (vk::truthy(undist_id)) {
            arcid = vk::to_int(undist_id);
        } else if (vk::truthy(undist)) {
            py::dict p;
            p["name"] = undist;
            try {
                py::object row = vk::db::run(
                    db,
                    vk::db::statement(
                        std::string("select * from sys_arc where ") + name_col + " = :name", p),
                    vk::db::Fetch::One);
                if (!row.is_none()) arcid = col(row, 0);
            } catch (py::error_already_set& e) {
                vk::recover(e);
                log.exception(e,
                              "Das Template konnte nicht erstellt werden, Archiv unverteilt "
                              "konnte nicht ermittelt werden");
            }
        }
    } catch (py::error_already_set& e) {
        // Catches what the inner handler does not, such as an id that is no number. The result is
        // then none, and the caller goes on to look for a row with that.
        vk::recover(e);
    }
    return arcid;
}

// The archive's row; none where it is not there or cannot be read.
py::object template_archive_row(py::handle db, const char* id_col, py::handle arcid,
                                const vk::Logger& log) {
    // The column name is put into the statement as text and must come from the caller's fixed
    // choices; the id is bound. A missing row and a failed query both give none, the difference
    // showing only in the log.
    try {
        py::dict p;
        p["id"] = arcid;
        return vk::db::run(
            db,
            vk::db::statement(std::string("select * from sys_arc where ") + id_col + " = :id", p),
            vk::db::Fetch::One);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Fehler bei Abfrage der sys_arc");
        return py::none();
    }
}

// The template's file: the archive's name in the folder `fpath`, or else
// the file name given; ".tpl" where it has no extension.
std::string template_file_name(py::handle doc, py::handle filename, py::handle fpath) {
    std::string name;
    // A folder takes precedence over a file name. With a folder, an archive called "Personal"
    // gives "Personal.tpl" in it, and the name must be a non-empty text forming one path
    // component. The ValueError raised otherwise is caught in create_new_template, which returns
    // False.
    if (!fpath.is_none()) {
        py::object archive = vk::doc(doc).archive();
        // The archive's name becomes a file name: one plain name only.
        if (!PyUnicode_Check(archive.ptr()) || !sp::plain_component(vk::str_text(archive)) ||
            py::len(archive) == 0)
            vk::raise_with(PyExc_ValueError, "the archive's name is no plain file name");
        name = sp::join({vk::str_text(fpath), vk::str_text(archive)});
    } else if (vk::truthy(filename)) {
        name = vk::str_text(filename);
    } else {
        vk::raise_with(PyExc_ValueError, "no file name for the template");
    }
    if (sp::extension_of(name).empty()) name += ".tpl";
    return name;
}

// The archive's index fields, empty, with the values of fields of the same
// name the document had.
void template_fields(py::object self, py::object con, py::object db, py::object doc) {
    py::object fresh = get_addfields(self, con, db, doc, py::none(), py::none(), py::bool_(false),
                                     py::bool_(false), py::str(""), py::bool_(true));
    // The old fields have to be fetched before set_fields replaces them. Matching is by name, and
    // if several old fields share one, the last value wins. Old fields the archive does not have
    // are dropped.
    py::object old = vk::doc(doc).fields();
    if (vk::truthy(old)) {
        for (py::handle nf : fresh.attr("values")())
            for (py::handle of : old.attr("values")())
                if (py_equal(vk::addfield(nf).name(), vk::addfield(of).name()))
                    vk::addfield(nf).set_value(vk::addfield(of).value());
    }
    vk::doc(doc).set_fields(fresh);
}
}  // namespace

py::object create_new_template(py::object self, py::object arcid, py::object filename,
                               py::object profile, py::object doc, py::object fpath) {
    vk::Logger log(vk::processing(self).log());
    auto [con, db] = profile_of(self, profile);
    // Only the number 35 selects the older column names; a text "35" does not.
    const bool v35 = !PyUnicode_Check(vk::processing(self).version().ptr()) &&
                     equals_int(vk::processing(self).version(), 35);
    const char* id_col = v35 ? "arc_id" : "arcid";
    const char* name_col = v35 ? "ARC_Name" : "arcname";
    // None, 0 and the empty text all mean that no archive was named, and the profile's archive for
    // undistributed documents is used instead.
    auto not_given = [](py::handle a) {
        return a.is_none() || (PyLong_Check(a.ptr()) && equals_int(a, 0)) ||
               (PyUnicode_Check(a.ptr()) && py::len(a) == 0);
    };
    if (not_given(arcid)) arcid = undistributed_template_archive(con, db, name_col, log);
    try {
        if (doc.is_none()) doc = make("VelkornDocument");
        // The writer takes its version from the document, so this decides the form of DOCID,
        // Status and the fields in the template.
        vk::doc(doc).set_version(vk::processing(self).version());
        py::object row = template_archive_row(db, id_col, arcid, log);
        if (row.is_none()) {
            log.error("Arcid %s nicht gefunden", arcid);
            return py::bool_(false);
        }
        py::tuple values = row_values(row);
        log.debug("[%s]",
                  vk::join(", ", py::list(vk::imported("builtins")
                                              .attr("map")(vk::imported("builtins").attr("str"),
                                                           values))));
        // The values are taken by position from a "select *", so the columns of sys_arc must keep
        // their order: id first, name third, table fourth. The name must be set before
        // template_file_name, which reads it from the document.
        vk::doc(doc).set_arcid(at(values, 0));
        vk::doc(doc).set_archive(at(values, 2));
        vk::doc(doc).set_tblname(at(values, 3));
        const std::string name = template_file_name(doc, filename, fpath);
        // Reassigned so that the message in the handler below names the file that was really being
        // made.
        filename = py::str(name);
        template_fields(self, con, db, doc);
        // Makes JobWriter write keys without values too, so the template shows the full set. The
        // setting stays on the document afterwards.
        vk::doc(doc).set_write_empty_values(true);
        // Called through the Python object, so a write_to_file overridden in a subclass is the one
        // used. Its result is returned as it is.
        return self.attr("write_to_file")(doc, py::str(name));
    } catch (py::error_already_set& e) {
        vk::recover(e);
        log.exception(e, "Das Template konnte nicht erstellt werden arcid=%s filename=%s", arcid,
                      filename);
        return py::bool_(false);
    }
}

namespace {

// ------------------------------------------------------------------ queue folders

bool path_exists(py::handle p) {
    return vk::truthy(vk::imported("os").attr("path").attr("exists")(p));
}

// A document without a profile falls back to the main connection.
py::object doc_profile_object(py::object self, py::object doc) {
    py::object con = vk::processing(self).con();
    py::object name = vk::doc(doc).profile();
    return vk::truthy(name) ? py::object(con[name]) : vk::connections(con).main();
}

void get_from_dir(py::object self, py::object doc, py::object path) {
    if (doc.is_none() || !exact(doc, "VelkornDocument")) return;
    py::object prof = doc_profile_object(self, doc);
    // A path that does not exist is silently replaced by the profile's queue folder.
    py::object folder = vk::truthy(path) && path_exists(path) ? path : vk::con(prof).queue();
    py::object first = doc_module().attr("GetFirstFile")(folder, "job");
    if (!first.is_none()) {
        std::string n = vk::str_text(first);
        // read_from_file adds ".job" to the temporary name itself, so the extension is cut off
        // here: "a17.job" is kept as "a17" with the folder in front.
        std::string ext = sp::extension_of(n);
        vk::doc(doc).set_tempname(
            py::str(sp::join({vk::str_text(folder), n.substr(0, n.size() - ext.size())})));
    }
    // Tests the document's name, not the search result: when the folder holds no job, a temporary
    // name set earlier is still used for reading.
    if (!vk::truthy(vk::doc(doc).tempname_object())) return;
    vk::Logger(vk::processing(self).log())
        .debug("Job gefunden: %s", vk::doc(doc).tempname_object());
    self.attr("read_from_file")(doc);
}

void create_new_jobfile(py::object self, py::object doc, py::object path) {
    if (doc.is_none() || !exact(doc, "VelkornDocument")) return;
    py::object prof = doc_profile_object(self, doc);
    py::object fifo = doc_module().attr("GetFiFo");
    py::object job;
    if (vk::truthy(path)) {
        std::string p = vk::str_text(path);
        std::string folder = sp::folder_of(p);
        std::string name(sp::name_of(p));
        if (!folder.empty() && path_exists(py::str(folder))) {
            // A path that ends in a separator has no name, and a name whose ".job" exists is
            // taken. In both cases GetFiFo supplies a name in the same folder, so the existing job
            // is not written over.
            if (name.empty() || is_file(p + ".job") || path_exists(py::str(p + ".job")))
                job = fifo(py::str(folder), "temp");
            else
                job = py::str(p);
        } else {
            // Reached when the folder does not exist and also for a bare name without a folder.
            // The name given is then dropped in favour of one from the queue.
            job = fifo(vk::con(prof).queue(), "temp");
        }
    } else {
        job = fifo(vk::con(prof).queue(), "temp");
    }
    vk::doc(doc).set_tempname(job);
    if (!vk::truthy(vk::doc(doc).tempname_object())) return;
    vk::Logger(vk::processing(self).log())
        .debug("neuen Job erstellt: %s", vk::doc(doc).tempname_object());
    // The result is not passed on. A caller learns of a failed write from the log, or from an
    // error raised while the sections were filled.
    self.attr("write_to_file")(doc);
}

}  // namespace

void add_jobfile_methods(vk::ClassBuilder& b) {
    const py::object none = py::none();
    // Leaving out `_path` passes none, which sends both methods to the queue folder of the
    // document's profile. The argument names are what Python callers use as keywords.
    b.def("get_from_dir", &get_from_dir, py::arg("_doc"), py::arg("_path") = none);
    b.def("create_new_jobfile", &create_new_jobfile, py::arg("_doc"), py::arg("_path") = none);
}

}  // namespace vkp
