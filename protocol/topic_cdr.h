#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/exceptions/Exception.h>

// Reading helpers shared by the topic classes.
namespace topic_cdr {

// Throws NotEnoughMemoryException unless `bytes` more bytes can be read; the stream position is
// left where it was. Deserialisation never grows a stream, so probing by reading is safe for
// any buffer.
inline void requireBytes(eprosima::fastcdr::Cdr& dcdr, uint64_t bytes) {
    eprosima::fastcdr::Cdr::state here = dcdr.getState();
    char scratch[512];
    try {
        while (bytes > 0) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes, sizeof scratch));
            dcdr.deserializeArray(scratch, chunk);
            bytes -= chunk;
        }
    } catch (eprosima::fastcdr::exception::Exception&) {
        dcdr.setState(here);
        throw;
    }
    dcdr.setState(here);
}

// Reads a sequence of structs (count, then the elements). A count that the bytes left cannot
// hold, at minElementSize bytes per element, fails before the vector is touched, so a short
// hostile sample cannot make the reader allocate far beyond its own size. On any failure the
// stream position is restored to the count.
template <class T>
void readSequence(eprosima::fastcdr::Cdr& dcdr, std::vector<T>& seq, size_t minElementSize) {
    eprosima::fastcdr::Cdr::state start = dcdr.getState();
    uint32_t count = 0;
    dcdr >> count;
    if (count == 0) {
        seq.clear();
        return;
    }
    try {
        requireBytes(dcdr, static_cast<uint64_t>(count) * minElementSize);
        seq.resize(count);
        for (T& element : seq) element.deserialize(dcdr);
    } catch (eprosima::fastcdr::exception::Exception&) {
        dcdr.setState(start);
        throw;
    }
}

}  // namespace topic_cdr
