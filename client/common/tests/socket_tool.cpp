// Sends one request through the client connection and prints the response
// as JSON, so that tests can drive the connection against the running
// server: socket_tool TYPE HOST PORT CERTFILE key=value...  ("data=@FILE"
// reads the value from a file; "download=FILE" receives a body into FILE).
// Exit code 2 when the connection cannot be made, 3 without a response.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kvq/request_xml.h"
#include "kvq/socket_connection.h"
#include "kvq/text.h"

using namespace kvq;

int main(int argc, char** argv) {
    if (argc < 5) return 1;
    TBaseSocketConnection s(uint8_t(std::stoi(argv[1])), Utf8ToUtf16(argv[2]), std::stoi(argv[3]),
                            Utf8ToUtf16(argv[4]), false, SocketOptions::SeekDesk(), ImportCodec());
    s.Log = nullptr;
    TkvqRequest r;
    std::string download;
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        const std::string k = a.substr(0, eq);
        std::string v = a.substr(eq + 1);
        if (!v.empty() && v[0] == '@') {
            std::ifstream in(v.substr(1), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            v = ss.str();
        }
        const std::u16string u = Utf8ToUtf16(v);
        if (k == "reqtype") r.ReqType = u;
        else if (k == "profile") r.Profile = u;
        else if (k == "filename") r.FileName = u;
        else if (k == "data") r.DataString = u;
        else if (k == "gdocid") r.Gdocid = std::stoll(v);
        else if (k == "sid") s.SetSid(u);
        else if (k == "download") download = v;
    }
    if (!s.Connect()) return 2;
    s.SendRequestToServer(r);
    auto reply = download.empty() ? s.ReceiveResponse() : s.ReceiveDataToFile(nullptr, Utf8ToUtf16(download));
    if (!reply) return 3;
    nlohmann::json j{{"reqtype", Utf16ToUtf8(reply->Response->ReqType)},
                     {"data", Utf16ToUtf8(reply->Response->DataString)},
                     {"datalen", reply->Response->DataLen},
                     {"gdocid", reply->Response->Gdocid}};
    std::cout << j.dump() << std::endl;
    return 0;
}
