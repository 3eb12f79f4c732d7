// The client end of the server's XML request protocol: one connection over
// plain TCP or TLS 1.2 (the server's certificate always checked), one
// request at a time as one line, replies read up to "</kvqReq>" with the
// bytes after it kept for a file body, uploads after "respSendFile" and
// downloads into a file.  Failures never raise: they are logged and give a
// false result, an empty reply or no response.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kvq/log.h"
#include "kvq/xml_parser.h"

namespace kvq {

// What differs between the programs, and the limits.
struct SocketOptions {
    int debugLevel = 3;           // debug and information entries, the read failure entry
    bool autoreconnect = true;    // the option exists at all
    bool retryWrite = true;       // a failed write: rebuild, reconnect, write once more
    bool stateEntries = true;     // the two socket-state debug entries
    bool plainErrorEntry = true;  // "Error: " of a failed plain connect
    bool logEmptyReply = true;
    int connectTimeoutMs = 10000;
    size_t maxReplyBytes = size_t(256) << 20;
    static SocketOptions DataIntake();
    static SocketOptions SeekDesk();
};

// A reply: its response request (with the reply's other objects in its
// `Data` list) and the objects it owns.
struct SocketReply {
    std::unique_ptr<TkvqRequest> Response;
    OwnedList<TkvqBaseObject> Objects;
};

class TBaseSocketConnection {
public:
    // Type 0 TLS, 1 plain TCP.  An empty certificate file means the
    // installation's trust file (VELKORN_SERVER_CA_FILE, else
    // certs/kvqServer36.crt in the program's folder), else the system's CAs.
    TBaseSocketConnection(uint8_t connectionType, std::u16string host, int32_t port,
                          std::u16string certFile, bool autoreconnect,
                          SocketOptions options = SocketOptions::DataIntake(),
                          const XmlCodec& codec = XmlCodec::Full());
    virtual ~TBaseSocketConnection();
    TBaseSocketConnection(const TBaseSocketConnection&) = delete;
    TBaseSocketConnection& operator=(const TBaseSocketConnection&) = delete;

    void CreateComponents();
    void DestroyComponents(bool notifyPeer);
    bool Connect();
    bool Disconnect();
    void SetSid(std::u16string sid) { FSid = std::move(sid); }
    void SendXMLToServer(std::u16string_view xml);
    virtual void SendRequestToServer(TkvqRequest& req);
    std::u16string ReceiveXML();
    virtual std::optional<SocketReply> ReceiveResponse();
    virtual std::optional<SocketReply> SendDataToServer(TkvqRequest& req, std::string_view stream);
    virtual std::optional<SocketReply> ReceiveDataToFile(TkvqBaseDocument* doc,
                                                         const std::u16string& filename);
    // Writes the whole stream; throws on failure.
    void WriteStreamViaSocket(std::string_view stream);

    uint8_t ConnectionType;
    int32_t ServerReadTimeout = 60000;
    bool Autoreconnect;
    const std::u16string& ServerHost() const { return FServerHost; }
    int32_t ServerPort() const { return FServerPort; }
    bool Connected() const { return FConnected; }
    // Why the last Connect failed (a certificate file that cannot be read,
    // a server certificate that does not verify, a refused connection...);
    // empty after one that worked.
    const std::u16string& LastError() const { return FLastError; }
    int64_t ReceivedData() const { return FReceivedData; }
    int64_t DataLength() const { return FDataLength; }
    // The log the entries go to (the program's global log by default).
    TkvqLog* Log;
    std::u16string ClassName = u"TBaseSocketConnection";

private:
    struct Link;
    void ReconnectIfUsed();
    bool CreateSSLConnection();
    bool CreateNoSSLConnection();
    void WriteStringsViaSocket(std::u16string_view text);
    void WriteRaw(std::string_view bytes);
    // Fills the input buffer by one read; false on time-out, close or error.
    bool ReadMore();
    SocketReply TakeResponse(OwnedList<TkvqBaseObject> list);
    void Entry(int level, std::u16string_view type, std::u16string_view text);

    std::u16string FServerHost;
    int32_t FServerPort;
    std::u16string FCertFile;
    bool FConnected = false;
    int64_t FReceivedData = 0;
    int64_t FDataLength = 0;
    std::u16string FSid;
    std::u16string FLastError;
    bool FUsed = false;
    SocketOptions fOpt;
    const XmlCodec& fCodec;
    std::unique_ptr<Link> fLink;  // the components
    std::string fIn;              // bytes read and not yet taken
};

// Whether a request of this type may be logged (logins and directory
// look-ups carry passwords).
bool MayLogRequest(std::u16string_view reqType);

}  // namespace kvq
