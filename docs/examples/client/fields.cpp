// Logs in to the archive server and lists the index fields the user sees in
// one archive (id and column name).
//   fields HOST PORT CERTFILE PROFILE USER ARCID   (the password on standard input)
// Exit status: 0 listed, 1 wrong use, 2 no connection, 3 login refused,
// 4 the request failed.
#include <iostream>
#include <string>

#include "kvq/credentials.h"
#include "kvq/socket_connection.h"
#include "kvq/text.h"

using namespace kvq;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: fields HOST PORT CERTFILE PROFILE USER ARCID < password\n";
        return 1;
    }
    std::string password;
    std::getline(std::cin, password);

    // Type 0 is TLS; the server's certificate is checked against CERTFILE.
    TBaseSocketConnection server(0, Utf8ToUtf16(argv[1]), std::stoi(argv[2]), Utf8ToUtf16(argv[3]),
                                 false);
    if (!server.Connect()) {
        std::cerr << "no connection to " << argv[1] << ":" << argv[2] << ": "
                  << Utf16ToUtf8(server.LastError()) << "\n";
        return 2;
    }

    // The password travels scrambled with the installation's key; the
    // answer carries the user id and the scrambled session id.
    TkvqRequest login;
    login.ReqType = u"reqAuthenticate";
    login.Profile = Utf8ToUtf16(argv[4]);
    login.Parameter = Utf8ToUtf16(argv[5]);
    login.DataString = EncodeHexXor(Utf8ToUtf16(password), GlobalKey());
    server.SendRequestToServer(login);
    auto answer = server.ReceiveResponse();
    if (!answer || answer->Response->ReqType != u"respAuth") {
        std::cerr << "login refused: "
                  << (answer ? Utf16ToUtf8(answer->Response->DataString) : "no answer") << "\n";
        return 3;
    }
    const int64_t userid = answer->Response->UserID;
    server.SetSid(TryDecodeHexXor(answer->Response->Sessionid, GlobalKey()).value_or(u""));

    // Every later request names the profile and the user; the connection
    // adds the session id.
    TkvqRequest read;
    read.ReqType = u"reqReadAddfields";
    read.Profile = login.Profile;
    read.UserID = userid;
    read.Arcid = std::stoll(argv[6]);
    server.SendRequestToServer(read);
    auto fields = server.ReceiveResponse();
    if (!fields || fields->Response->ReqType != u"respAddfields") {
        std::cerr << "reqReadAddfields failed: "
                  << (fields ? Utf16ToUtf8(fields->Response->DataString) : "no answer") << "\n";
        return 4;
    }
    for (const auto& object : fields->Objects)
        if (const auto* field = dynamic_cast<const TkvqAddField*>(object.get()))
            std::cout << field->ID << "\t" << Utf16ToUtf8(field->Name()) << "\n";
    server.Disconnect();
    return 0;
}
