// The request element: every message between a client and the server is
// one "kvqReq" element, the request on the way out, the reply on the way
// back.  The writer writes every field that is set, in a fixed order, with
// the embedded objects; the reader reads a reply into a new request and
// appends the objects it carries (documents, history, version and workflow
// entries, index fields, lifecycle rules, directory entries, full-text
// hits) to the list before it.  The import program's codec profile writes
// requests, users and groups and reads no documents.
#pragma once

#include "kvq/xml_parser.h"

namespace kvq {

void WriteRequestNode(XmlDocument& Doc, XmlNode* Node, const TkvqRequest& Req, bool InPlace,
                      const WriteArgs& Args);
// None when a number or date of the request does not read; the objects of
// its data read before that stay in `List`.
std::unique_ptr<TkvqRequest> ReadRequestNode(const XmlNode& Node, OwnedList<TkvqBaseObject>& List,
                                             const XmlCodec& Codec);
// One page of a hit word: an "item" of typ "list" whose "name" is the page
// counted from 1, holding one "dict" per rectangle with the corners "tl"
// and "br" (two numbers each).  None for another element or a number that
// does not read.
std::unique_ptr<TkvqWordPos> ReadWordPosNode(const XmlNode& Node);
// The highlight colour of the word at this position (red in the low byte).
uint32_t WordColor(int32_t Position);

// Requests, users and groups.
const XmlCodec& ImportCodec();

}  // namespace kvq
