// A byte buffer with a read/write position: the documents' streams (pages,
// source file, annotation layers, letters) as they travel with a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvq {

class MemoryStream {
public:
    std::vector<uint8_t> Bytes;
    size_t Position = 0;

    size_t Size() const { return Bytes.size(); }
    void Clear() {
        Bytes.clear();
        Position = 0;
    }
    // Replaces the content by the whole of `source`; both end positioned at 0.
    // One copy of the whole buffer: there is no partial source to page through.
    void CopyFrom(MemoryStream& source) {
        source.Position = 0;
        if (&source != this) Bytes = source.Bytes;
        Position = 0;
    }
};

}  // namespace kvq
