// The request element of the import program's messages: the request
// writer (every field that is set, in a fixed order) and a reader of the
// server's request replies, with the codec profile the import program and
// the socket connection use (requests, users and groups).
#pragma once

#include "kvq/xml_parser.h"

namespace kvq {

void WriteRequestNode(XmlDocument& Doc, XmlNode* Node, const TkvqRequest& Req, bool InPlace,
                      const WriteArgs& Args);
// A request element of a reply; objects of its data list go into `List`
// before it (they are the reply's further objects).
std::unique_ptr<TkvqRequest> ReadRequestNode(const XmlNode& Node, OwnedList<TkvqBaseObject>& List,
                                             const XmlCodec& Codec);

// Requests, users and groups.
const XmlCodec& ImportCodec();

}  // namespace kvq
