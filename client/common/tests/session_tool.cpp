// Drives one client connection through a session against the running
// server, so that tests can hold the message parser and the connection
// against it: kvq_session_tool TYPE HOST PORT CERTFILE (type 0 TLS, 1 plain)
// reads one JSON command per line and answers each with one JSON line:
//   {"op": "login", "profile": P, "user": U, "password": W}
//       the password goes scrambled; the answer's session id is unscrambled
//       and sent with the user id on every later request (neither is shown)
//   {"op": "req", "reqtype": T, "gdocid": N, "parameter": S, "data": S,
//    "filename": S, "datatype": S, "profile": P, "sid": S (in place of the session's),
//    "objects": [{"doc": "last", "title": S, "fields": {"ID": "value"}},
//                {"addfield": ID, "add": NAME, "value": S, "name": S, "type": N,
//                 "flags": N, "values_query": S},
//                {"user": NAME, "password": S, "displayname": S, "flags": N},
//                {"search": {"name": S, "arcid": [N], "docname": S, "selected_cols": S,
//                            "searchdate": D,
//                            "searchdatehigh": D, "fields": [{"id": N, "add": NAME,
//                            "value": S}]}}],
//    "upload": FILE (the body after respSendFile, on a connection of its
//    own), "download": FILE}
//       the reply as {"objects": [...], "response": {...} or null}; a
//       download also shows the document the reply handed over
// The last document received is kept for "doc": "last".  Exit code 2 when
// the connection cannot be made.
#include <fstream>
#include <iostream>
#include <sstream>

#include "kvq/credentials.h"
#include "kvq/guid.h"
#include "kvq/socket_connection.h"
#include "kvq/xml_parser.h"
#include "object_json.h"

using namespace kvq;
using nlohmann::json;
using nlohmann::ordered_json;
using objjson::to_json;

namespace {

std::u16string u16(const json& j, const char* key) {
    return j.contains(key) ? Utf8ToUtf16(j[key].get<std::string>()) : std::u16string();
}

ordered_json reply_json(const std::optional<SocketReply>& r) {
    ordered_json out{{"objects", ordered_json::array()}, {"response", nullptr}};
    if (!r) return out;
    for (const auto& o : r->Objects) out["objects"].push_back(to_json(*o));
    out["response"] = to_json(*r->Response);
    return out;
}

// {"op": "login", ...}: the session's id and user id taken from a
// respAuth; the reply with "session" (whether there is one now).
ordered_json log_in(TBaseSocketConnection& s, const json& cmd, std::u16string& sid,
                    int64_t& userid) {
    TkvqRequest r;
    r.ReqType = u"reqAuthenticate";
    r.Profile = u16(cmd, "profile");
    r.Parameter = u16(cmd, "user");
    r.DataString = EncodeHexXor(u16(cmd, "password"), GlobalKey());
    s.SetSid({});
    s.SendRequestToServer(r);
    auto reply = s.ReceiveResponse();
    if (reply && reply->Response->ReqType == u"respAuth") {
        sid = TryDecodeHexXor(reply->Response->Sessionid, GlobalKey()).value_or(u"");
        userid = reply->Response->UserID;
    }
    ordered_json out = reply_json(reply);
    out["session"] = !sid.empty();
    return out;
}

// {"doc": "last", ...}: the last document received, with the title and
// index values given.
std::unique_ptr<TkvqBaseObject> edited_document(const json& o, TkvqDocument& last) {
    auto d = std::make_unique<TkvqDocument>();
    d->Clone(last, true, true, true, true, false, true);
    if (o.contains("title")) {
        d->DocName = u16(o, "title");
        d->Modified = true;
    }
    const json fields = o.value("fields", json::object());
    for (const auto& [id, value] : fields.items())
        for (auto& f : *d->AddFields)
            if (f->ID == std::stoll(id)) {
                f->Value = Utf8ToUtf16(value.get<std::string>());
                f->Modified = true;
            }
    return d;
}

// {"user": ...}: a new user as the administration writes it: the password
// in the transfer form, a temporary id the answer maps to the new id.
std::unique_ptr<TkvqBaseObject> new_user(const json& o) {
    auto u = std::make_unique<TkvqUser>();
    u->SetName(u16(o, "user"));
    u->DisplayName = u16(o, "displayname");
    u->Password = EncodeHexXor(u16(o, "password"), GlobalKey());
    u->Flags = o.value("flags", 1);
    u->TempID = NewGuid();
    u->Modified = true;
    return u;
}

// {"search": ...}: a favourite as the client library sends it: the
// archives, the name, the date range (yyyy-mm-dd) and index values.
std::unique_ptr<TkvqBaseObject> favourite(const json& q) {
    auto f = std::make_unique<TkvqSearch>();
    f->SetName(u16(q, "name"));
    for (const json& a : q.value("arcid", json::array())) f->ArcID->Add(IntToStr(a.get<int64_t>()));
    if (q.contains("docname")) f->DocName = Variant(u16(q, "docname"));
    if (q.contains("selected_cols")) f->SelectedCols = Variant(u16(q, "selected_cols"));
    for (auto [key, target] :
         {std::pair{"searchdate", &f->SearchDate}, std::pair{"searchdatehigh", &f->SearchDateHigh}})
        if (q.contains(key))
            if (auto d = ReadWireDate(u16(q, key))) *target = Variant::FromDate(*d);
    for (const json& c : q.value("fields", json::array())) {
        auto a = std::make_unique<TkvqAddField>();
        a->ID = c["id"].get<int64_t>();
        a->SetName(u16(c, "add"));
        a->Value = Variant(u16(c, "value"));
        a->ModifiedSearch = true;
        f->AddFields.push_back(std::move(a));
    }
    return f;
}

// {"addfield": ID, ...}: an index field as the administration sends it.
std::unique_ptr<TkvqBaseObject> index_field(const json& o) {
    auto f = std::make_unique<TkvqAddField>();
    f->ID = o["addfield"].get<int64_t>();
    f->Typ = o.value("type", 0);
    f->SetName(u16(o, "add"));
    f->DisplayName = u16(o, "name");
    f->Flags = o.value("flags", 0);
    f->ValuesQuery = u16(o, "values_query");
    if (o.contains("value")) f->Value = u16(o, "value");
    f->Modified = true;
    return f;
}

// The objects a command's "objects" name (unknown entries are left out).
OwnedList<TkvqBaseObject> command_objects(const json& cmd, TkvqDocument& last) {
    OwnedList<TkvqBaseObject> objects;
    for (const json& o : cmd.value("objects", json::array())) {
        if (o.contains("doc"))
            objects.push_back(edited_document(o, last));
        else if (o.contains("user"))
            objects.push_back(new_user(o));
        else if (o.contains("search"))
            objects.push_back(favourite(o["search"]));
        else if (o.contains("addfield"))
            objects.push_back(index_field(o));
    }
    return objects;
}

// The request of a {"op": "req", ...} command, of the session's user.
void fill_request(TkvqRequest& r, const json& cmd, int64_t userid) {
    r.ReqType = u16(cmd, "reqtype");
    r.Profile = cmd.contains("profile") ? u16(cmd, "profile") : u"demo";
    r.UserID = userid;
    if (cmd.contains("gdocid")) r.Gdocid = cmd["gdocid"].get<int64_t>();
    r.Parameter = u16(cmd, "parameter");
    r.DataString = u16(cmd, "data");
    r.FileName = u16(cmd, "filename");
    r.DataType = u16(cmd, "datatype");
}

// The body of the command's "upload" file sent after the request, on a
// connection of its own, as the server ends an upload's connection (and
// with the session's last one the session).
std::optional<SocketReply> upload(const TBaseSocketConnection& s, TkvqRequest& r, const json& cmd,
                                  const std::u16string& sid, const char* certfile) {
    std::ifstream in(cmd["upload"].get<std::string>(), std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    r.DataLen = int64_t(body.str().size());
    TBaseSocketConnection up(s.ConnectionType, s.ServerHost(), s.ServerPort(),
                             Utf8ToUtf16(certfile), false, SocketOptions::SeekDesk());
    up.Log = nullptr;
    up.SetSid(cmd.contains("sid") ? u16(cmd, "sid") : sid);
    if (!up.Connect()) return std::nullopt;
    return up.SendDataToServer(r, body.str());
}

// A {"op": "req", ...} command sent and its reply; the last document
// received is kept in `last`.
ordered_json request(TBaseSocketConnection& s, const json& cmd, const std::u16string& sid,
                     int64_t userid, const char* certfile, TkvqDocument& last) {
    TkvqRequest r;
    fill_request(r, cmd, userid);
    s.SetSid(cmd.contains("sid") ? u16(cmd, "sid") : sid);
    OwnedList<TkvqBaseObject> objects = command_objects(cmd, last);
    if (!objects.empty()) {
        r.Data = std::make_unique<std::vector<TkvqBaseObject*>>();
        for (const auto& o : objects) r.Data->push_back(o.get());
    }
    std::optional<SocketReply> reply;
    ordered_json extra;
    if (cmd.contains("upload")) {
        reply = upload(s, r, cmd, sid, certfile);
    } else if (cmd.contains("download")) {
        TkvqDocument got;
        s.SendRequestToServer(r);
        reply = s.ReceiveDataToFile(&got, Utf8ToUtf16(cmd["download"].get<std::string>()));
        extra = to_json(got);
        extra["received"] = s.ReceivedData();
    } else {
        s.SendRequestToServer(r);
        reply = s.ReceiveResponse();
    }
    if (reply)
        for (const auto& o : reply->Objects)
            if (auto* d = dynamic_cast<TkvqDocument*>(o.get()))
                last.Clone(*d, true, true, true, true, false, true);
    ordered_json out = reply_json(reply);
    if (!extra.is_null()) out["document"] = extra;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 1;
    TBaseSocketConnection s(uint8_t(std::stoi(argv[1])), Utf8ToUtf16(argv[2]), std::stoi(argv[3]),
                            Utf8ToUtf16(argv[4]), false, SocketOptions::SeekDesk());
    s.Log = nullptr;
    if (!s.Connect()) return 2;
    std::u16string sid;
    int64_t userid = 0;
    TkvqDocument last;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const json cmd = json::parse(line);
        const ordered_json out = cmd.value("op", "") == "login"
                                     ? log_in(s, cmd, sid, userid)
                                     : request(s, cmd, sid, userid, argv[4], last);
        std::cout << out.dump() << std::endl;
    }
    return 0;
}
