// History, annotation, lifecycle, prediction, workflow and version
// elements of the message parser.
#include "kvq/common_methods.h"
#include "kvq/text.h"
#include "kvq/xml_parser.h"

namespace kvq {

namespace {

// Adds one text child under e. The caller picks the type name: unicode for free text, str for
// values such as intervals, GUIDs and the workflow's user and group lists.
void text_child(XmlNode& e, std::u16string_view name, std::u16string_view typ,
                const std::u16string& v) {
    AddValue(e, name, typ, v);
}

// Takes 64 bits so that one helper serves the 32-bit and 64-bit fields alike. It has no test for 0
// or negative values; a writer that wants such a value left out tests for it before the call.
void int_child(XmlNode& e, std::u16string_view name, int64_t v) {
    AddValue(e, name, u"int", IntToStr(v));
}

// Writes whatever date it is given, including 0. WriteDLMNode is the writer that tests for an
// empty date first; the history and workflow writers call this unconditionally.
void date_child(XmlNode& e, std::u16string_view name, TDateTime v) {
    AddValue(e, name, u"datetime.datetime", WireDateTime(v));
}

// A date that does not read becomes the date value 0; the reading goes on.
TDateTime read_date(const std::u16string& v) { return ReadWireDate(v).value_or(0.0); }

// A new record filled from each child with a value, by the child's
// lower-cased name; none when a child holds elements (it has no value) or a
// number does not read.
template <class T, class F>
std::unique_ptr<T> read_record(const XmlNode& node, F&& take) {
    // Any exception from a child's value or from take ends the reading here. The half-filled
    // object is freed by its unique_ptr and the caller gets null, so a caller sees either a
    // complete record or none.
    try {
        auto obj = std::make_unique<T>();
        for (const XmlNode* c : node.Elements()) {
            const auto value = c->Value();
            // A child without a value is skipped, so its field keeps what T's constructor gave it.
            // Children are taken in document order, so if a name occurs twice the later one
            // overwrites the earlier. Names that take does not know are ignored.
            if (value) take(*obj, c->LowerName(), *value);
        }
        return obj;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Builds the element and adds the children in a fixed order. An exception ends the writing
// quietly: the caller is not told, and the children added up to then are not removed here. The
// other writers below handle failure the same way.
void WriteHistoryNode(XmlDocument& Doc, XmlNode* Node, const TkvqHistory& Entry, bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornHistory", InPlace);
        text_child(e, u"_msg", u"unicode", Entry.Msg);
        text_child(e, u"value1", u"unicode", Entry.Value1);
        text_child(e, u"value2", u"unicode", Entry.Value2);
        text_child(e, u"value3", u"unicode", Entry.Value3);
        // An id of 0 is left out, but a negative one is written, because the test is against 0
        // only. The same holds for taskid; a new TkvqHistory has Taskid 0, so a record read
        // without that child still ends with 0.
        if (Entry.Userid != 0) int_child(e, u"userid", Entry.Userid);
        // Written even when it is 0, unlike userid and taskid.
        int_child(e, u"_gdocid", Entry.Gdocid);
        if (Entry.Taskid != 0) int_child(e, u"taskid", Entry.Taskid);
        date_child(e, u"_date", Entry.Date);
        text_child(e, u"username", u"unicode", Entry.UserName);
    } catch (...) {
    }
}

// Writes the annotation's plain values, then its stream and its history as nested elements. Flags
// and numbers are written only when they differ from false or 0, while filepath and text are
// passed on even when empty.
void WriteAnnotationNode(XmlDocument& Doc, XmlNode* Node, const TkvqAnnotation& Anno,
                         bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornAnnotation", InPlace);
        text_child(e, u"filepath", u"unicode", Anno.FilePath);
        text_child(e, u"text", u"unicode", Anno.Text);
        if (Anno.Modified) AddValue(e, u"modified", u"bool", u"True");
        // A new TkvqAnnotation starts with Layer 0 and Page 0, so leaving out a 0 here and for the
        // page drops only the starting value.
        if (Anno.Layer != 0) int_child(e, u"layer", Anno.Layer);
        if (Anno.Page != 0) int_child(e, u"page", Anno.Page);
        // A new annotation has a stream object with no bytes, so the pointer test alone would not
        // be enough to leave out iev for it.
        if (Anno.AnnoStream && Anno.AnnoStream->Size() > 0) {
            // The iev element carries only a type and no value of its own; the bytes go into its
            // child, as base64 text.
            XmlNode& iev = AddValue(e, u"iev", u"VelkornStream");
            // The whole stream, whatever its position.
            AddValue(iev, u"stream", u"base64", EncodeBase64Lines(Anno.AnnoStream->Bytes));
        }
        if (Anno.History && !Anno.History->empty()) {
            XmlNode& h = AddValue(e, u"history", u"list");
            // Null entries are passed over. WriteHistoryNode catches its own exceptions, so one
            // entry that fails does not stop the entries after it or the annotation itself.
            for (const auto& entry : *Anno.History)
                if (entry) WriteHistoryNode(Doc, &h, *entry, false);
        }
    } catch (...) {
    }
}

// Writes the type in each case and the other children only when they hold something: numbers other
// than 0, texts that are not empty, a date that is set and a GUID that is not the null one.
void WriteDLMNode(XmlDocument& Doc, XmlNode* Node, const TkvqDLM& Entry, bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornDLM", InPlace);
        if (Entry.Modified) AddValue(e, u"modified", u"bool", u"True");
        int_child(e, u"type", Entry.Typ);
        // Only 0 counts as not set. An ID of -1 is written as -1, and the same goes for the four
        // numbers below.
        if (Entry.ID != 0) int_child(e, u"id", Entry.ID);
        if (Entry.Fieldid != 0) int_child(e, u"fieldid", Entry.Fieldid);
        if (Entry.Prio != 0) int_child(e, u"prio", Entry.Prio);
        if (Entry.Mode != 0) int_child(e, u"mode", Entry.Mode);
        if (Entry.Duration != 0) int_child(e, u"duration", Entry.Duration);
        if (!Entry.Item.empty()) text_child(e, u"item", u"unicode", Entry.Item);
        if (!Entry.Interval.empty()) text_child(e, u"interval", u"str", Entry.Interval);
        if (!IsEmptyDate(Entry.Date)) date_child(e, u"date", Entry.Date);
        // The null GUID is itself a non-empty text, so it needs its own test; a test with empty()
        // would let it through.
        if (!IsNullGuid(Entry.TempID)) text_child(e, u"tempid", u"str", Entry.TempID);
    } catch (...) {
    }
}

// Leaves out a 0 and an empty GUID only. A new result starts with Page and ClassID at -1, so
// writing it unchanged gives page and classid children holding -1.
void WritePredictionResultNode(XmlDocument& Doc, XmlNode* Node, const TkvqPredictionResult& Result,
                               bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornPredictionResult", InPlace);
        if (Result.Page != 0) int_child(e, u"page", Result.Page);
        if (Result.ClassID != 0) int_child(e, u"classid", Result.ClassID);
        if (!Result.GUID.empty()) text_child(e, u"guid", u"str", Result.GUID);
    } catch (...) {
    }
}

// Passes on the five texts and the two dates unconditionally, and the numbers only when they are
// greater than 0.
void WriteWorkflowNode(XmlDocument& Doc, XmlNode* Node, const TkvqWorkflow& Entry, bool InPlace) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"VelkornWorkflow", InPlace);
        text_child(e, u"profile", u"unicode", Entry.Profile);
        text_child(e, u"info", u"unicode", Entry.Info);
        text_child(e, u"comment", u"unicode", Entry.Comment);
        text_child(e, u"users", u"str", Entry.Users);
        text_child(e, u"groups", u"str", Entry.Groups);
        if (Entry.Modified) AddValue(e, u"modified", u"bool", u"True");
        // The test here is > 0, not != 0 as in the history and DLM writers, so both -1 and 0 are
        // left out. A userid_work of 7 is written, one of -1 is not.
        if (Entry.UseridWork > 0) int_child(e, u"userid_work", Entry.UseridWork);
        if (Entry.UseridShed > 0) int_child(e, u"userid_shed", Entry.UseridShed);
        date_child(e, u"date", Entry.Date);
        date_child(e, u"alarm_date", Entry.AlarmDate);
        if (Entry.Options > 0) int_child(e, u"options", Entry.Options);
        if (Entry.Status > 0) int_child(e, u"status", Entry.Status);
        if (Entry.TimID > 0) int_child(e, u"tim_id", Entry.TimID);
        if (Entry.TimRef > 0) int_child(e, u"tim_ref", Entry.TimRef);
        // The name is written in mixed case. ReadWorkflowNode gets names already lower-cased and
        // therefore compares with _velkornbaseobject__gdocid.
        if (Entry.Gdocid > 0) int_child(e, u"_VelkornBaseObject__gdocid", Entry.Gdocid);
    } catch (...) {
    }
}

// Hands read_record a function that is called once for each child with a value. A taskid that is
// not a number makes the whole result null, while a bad _date only gives date 0.
std::unique_ptr<TkvqHistory> ReadHistoryNode(const XmlNode& Node) {
    return read_record<TkvqHistory>(
        Node, [](TkvqHistory& h, const std::u16string& n, const std::u16string& v) {
            // Names arrive lower-cased, so the literals in this chain and in those of the other
            // readers must be lower case too; one with a capital letter would never match.
            if (n == u"_msg")
                h.Msg = v;
            else if (n == u"value1")
                h.Value1 = v;
            else if (n == u"value2")
                h.Value2 = v;
            else if (n == u"value3")
                h.Value3 = v;
            else if (n == u"username")
                h.UserName = v;
            else if (n == u"taskid")
                h.Taskid = ReadInt32(v);
            else if (n == u"_gdocid")
                h.Gdocid = ReadInt64(v);
            else if (n == u"userid")
                h.Userid = ReadInt64(v);
            else if (n == u"_date")
                h.Date = read_date(v);
        });
}

// Children that the writer left out keep the values of a new TkvqDLM, since nothing is assigned
// for them. A failing number discards the record; a failing date does not.
std::unique_ptr<TkvqDLM> ReadDLMNode(const XmlNode& Node) {
    return read_record<TkvqDLM>(Node,
                                [](TkvqDLM& d, const std::u16string& n, const std::u16string& v) {
                                    if (n == u"id")
                                        d.ID = ReadInt64(v);
                                    else if (n == u"item")
                                        d.Item = v;
                                    else if (n == u"interval")
                                        d.Interval = v;
                                    else if (n == u"type")
                                        d.Typ = ReadInt32(v);
                                    else if (n == u"fieldid")
                                        d.Fieldid = ReadInt32(v);
                                    else if (n == u"prio")
                                        d.Prio = ReadInt32(v);
                                    else if (n == u"mode")
                                        d.Mode = ReadInt32(v);
                                    else if (n == u"date")
                                        d.Date = read_date(v);
                                });
}

// An element without children gives a new, unchanged result with Page and ClassID at -1, not null.
std::unique_ptr<TkvqPredictionResult> ReadPredictionResultNode(const XmlNode& Node) {
    return read_record<TkvqPredictionResult>(
        Node, [](TkvqPredictionResult& p, const std::u16string& n, const std::u16string& v) {
            if (n == u"guid")
                p.GUID = v;
            else if (n == u"page")
                p.Page = ReadInt32(v);
            else if (n == u"classid")
                p.ClassID = ReadInt32(v);
        });
}

// The ids tim_id, tim_ref and gdocid are read as 64-bit numbers, the others as 32-bit ones; the
// choice has to follow the type of the field. The three dates go through read_date, so a bad one
// does not cost the record.
std::unique_ptr<TkvqWorkflow> ReadWorkflowNode(const XmlNode& Node) {
    return read_record<TkvqWorkflow>(
        Node, [](TkvqWorkflow& w, const std::u16string& n, const std::u16string& v) {
            if (n == u"info")
                w.Info = v;
            else if (n == u"comment")
                w.Comment = v;
            else if (n == u"tim_id")
                w.TimID = ReadInt64(v);
            else if (n == u"tim_ref")
                w.TimRef = ReadInt64(v);
            else if (n == u"_velkornbaseobject__gdocid")
                w.Gdocid = ReadInt64(v);
            else if (n == u"status")
                w.Status = ReadInt32(v);
            else if (n == u"options")
                w.Options = ReadInt32(v);
            else if (n == u"userid_work")
                w.UseridWork = ReadInt32(v);
            else if (n == u"userid_shed")
                w.UseridShed = ReadInt32(v);
            else if (n == u"groupid")
                w.GroupID = ReadInt32(v);
            else if (n == u"date")
                w.Date = read_date(v);
            else if (n == u"alarm_date")
                w.AlarmDate = read_date(v);
            else if (n == u"modified_date")
                w.ModifiedDate = read_date(v);
        });
}

// Matches each name with its exact underscores: svn_info has none in front, whereas _svn_id,
// _svn_version, _svn_revision and _svn_date do. The user is taken under either spelling, and if
// both are present the later child wins.
std::unique_ptr<TkvqSvnField> ReadSvnHistoryNode(const XmlNode& Node) {
    return read_record<TkvqSvnField>(
        Node, [](TkvqSvnField& s, const std::u16string& n, const std::u16string& v) {
            if (n == u"svn_info")
                s.Info = v;
            else if (n == u"_svn_id")
                s.ID = ReadInt64(v);
            else if (n == u"_gdocid")
                s.Gdocid = ReadInt64(v);
            // The server keeps the user under "_svn_userid".
            else if (n == u"svn_userid" || n == u"_svn_userid")
                s.Userid = ReadInt32(v);
            else if (n == u"_svn_version")
                s.Version = ReadInt32(v);
            else if (n == u"_svn_revision")
                s.Revision = ReadInt32(v);
            else if (n == u"_svn_date")
                s.Date = read_date(v);
        });
}

}  // namespace kvq
