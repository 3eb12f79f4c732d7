#include "kvq/request_xml.h"

#include "kvq/admin_objects.h"
#include "kvq/text.h"

namespace kvq {

namespace {

template <class T>
bool is(const TkvqBaseObject& o) {
    return dynamic_cast<const T*>(&o) != nullptr;
}

void add_int(XmlNode& e, std::u16string_view name, int64_t v) {
    if (v > 0) AddValue(e, name, u"int", IntToStr(v));
}

void add_text(XmlNode& e, std::u16string_view name, std::u16string_view typ,
              const std::u16string& v) {
    if (!v.empty()) AddValue(e, name, typ, v);
}

void write_request(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in,
                   const WriteArgs& a) {
    WriteRequestNode(d, n, static_cast<const TkvqRequest&>(o), in, a);
}
void write_user(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteUserNode(d, n, static_cast<const TkvqUser&>(o), in);
}
void write_group(XmlDocument& d, XmlNode* n, const TkvqBaseObject& o, bool in, const WriteArgs&) {
    WriteGroupNode(d, n, static_cast<const TkvqGroup&>(o), in);
}

std::unique_ptr<TkvqBaseObject> read_request(const XmlNode& n, OwnedList<TkvqBaseObject>& list,
                                             const XmlCodec& codec) {
    return ReadRequestNode(n, list, codec);
}

XmlCodec make_import() {
    XmlCodec c;
    c.Writers = {
        {u"VelkornUser", is<TkvqUser>, write_user},
        {u"VelkornGroup", is<TkvqGroup>, write_group},
        {u"kvqReq", is<TkvqRequest>, write_request},
    };
    c.Readers = {{u"kvqreq", u"kvqreq", read_request}};
    c.RemoveCrLf = true;
    return c;
}

// The integer of an element; `def` for none, an empty or a "NoneType" one.
int64_t int_of(const XmlNode& e, int64_t def) {
    const auto v = e.Value();
    if (!v || v->empty()) return def;
    const std::u16string* typ = e.Attribute(u"typ");
    if (typ && LowerCase(*typ) == u"nonetype") return def;
    try {
        return ReadInt64(*v);
    } catch (...) {
        return def;
    }
}

}  // namespace

void WriteRequestNode(XmlDocument& Doc, XmlNode* Node, const TkvqRequest& r, bool InPlace,
                      const WriteArgs& Args) {
    try {
        XmlNode& e = PlaceElement(Doc, Node, u"kvqReq", InPlace);
        add_text(e, u"_kvqReq__reqtype", u"str", r.ReqType);
        add_text(e, u"profile", u"unicode", r.Profile);
        add_int(e, u"prio", r.Prio);
        add_int(e, u"_VelkornBaseObject__gdocid", r.Gdocid);
        add_int(e, u"_VelkornBaseObject__arcid", r.Arcid);
        add_int(e, u"fields_arcid", r.Addfields_Arcid);
        add_int(e, u"symbolic_arcid", r.SymbolicArcID);
        add_int(e, u"resubuser", r.ResubUserID);
        add_int(e, u"version", r.Version);
        add_int(e, u"revision", r.Revision);
        add_int(e, u"userid", r.UserID);
        add_int(e, u"tim_id", r.TimID);
        add_int(e, u"datalen", r.DataLen);
        add_text(e, u"filename", u"unicode", r.FileName);
        add_text(e, u"filehash", u"str", r.FileHash);
        add_text(e, u"parameter", u"unicode", r.Parameter);
        if (r.ParameterList && !r.ParameterList->empty()) {
            XmlNode& list = AddValue(e, u"parameter", u"list");
            for (const auto& p : *r.ParameterList) AddValue(list, u"item", u"str", p);
        }
        add_text(e, u"lang", u"str", r.Lang);
        if (r.FileDate != kEmptyDate) {
            const std::u16string wire = WireDateTime(r.FileDate);
            if (!wire.empty()) AddValue(e, u"filedate", u"datetime.datetime", wire);
        }
        add_text(e, u"sessionid", u"str", r.Sessionid);
        add_text(e, u"datatype", u"unicode", r.DataType);
        if (!r.DataString.empty()) {
            AddValue(e, u"_kvqReq__data", u"unicode", r.DataString);
        } else if (r.Data && !r.Data->empty()) {
            XmlNode& data = e.AddElement(u"_kvqReq__data");
            if (r.Data->size() == 1) {
                if (is<TkvqRequest>(*r.Data->front())) data.SetAttribute(u"typ", u"kvqReq");
            } else {
                const XmlCodec& codec = Args.Codec ? *Args.Codec : ImportCodec();
                WriteObjectList(Doc, &data, *r.Data, true, Args.WithItems, codec);
            }
        }
    } catch (...) {
        // what was written so far stays
    }
}

std::unique_ptr<TkvqRequest> ReadRequestNode(const XmlNode& Node, OwnedList<TkvqBaseObject>& List,
                                             const XmlCodec& Codec) {
    auto r = std::make_unique<TkvqRequest>();
    try {
        for (const XmlNode* c : Node.Elements()) {
            const std::u16string name = c->LowerName();
            const std::u16string* typ = c->Attribute(u"typ");
            const std::u16string t = typ ? LowerCase(*typ) : u"";
            // an element holding elements has no text of its own
            const std::u16string text =
                c->Elements().empty() ? c->Value().value_or(u"") : std::u16string();
            if (name == u"_kvqreq__reqtype")
                r->ReqType = text;
            else if (name == u"profile")
                r->Profile = text;
            else if (name == u"sessionid")
                r->Sessionid = text;
            else if (name == u"filename")
                r->FileName = text;
            else if (name == u"filehash")
                r->FileHash = text;
            else if (name == u"lang")
                r->Lang = text;
            else if (name == u"datatype")
                r->DataType = text;
            else if (name == u"datalen")
                r->DataLen = int_of(*c, -1);
            else if (name == u"_velkornbaseobject__gdocid" || name == u"gdocid")
                r->Gdocid = int_of(*c, 0);
            else if (name == u"_velkornbaseobject__arcid" || name == u"arcid")
                r->Arcid = int_of(*c, 0);
            else if (name == u"userid")
                r->UserID = int_of(*c, 0);
            else if (name == u"prio")
                r->Prio = int32_t(int_of(*c, 0));
            else if (name == u"version")
                r->Version = int32_t(int_of(*c, 0));
            else if (name == u"tim_id")
                r->TimID = int_of(*c, -1);
            else if (name == u"parameter" && t == u"list") {
                r->ParameterList = std::make_unique<std::vector<std::u16string>>();
                for (const XmlNode* item : c->Elements())
                    r->ParameterList->push_back(item->Value().value_or(u""));
            } else if (name == u"parameter")
                r->Parameter = text;
            else if (name == u"_kvqreq__data") {
                if (t == u"list") {
                    for (const XmlNode* item : c->Elements()) ReadObjectNode(*item, List, Codec);
                } else if (t != u"nonetype") {
                    r->DataString = text;
                }
            }
        }
    } catch (...) {
        return nullptr;
    }
    return r;
}

const XmlCodec& ImportCodec() {
    static const XmlCodec codec = make_import();
    return codec;
}

}  // namespace kvq
