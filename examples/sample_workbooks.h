// Sample configuration for the example host: the four workbooks the service
// reads from "../es_table/", for a number of software cards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace example {

// One time-triggered VL of the sample: it leaves card `card` (index) on output
// port `port`, and its frames come back on the same input port in loopback.
struct SampleVl {
    std::string vlid;  // "0x0101"
    unsigned card;     // card index 0..7
    unsigned port;     // output port 0..255
    unsigned periodMs;
};

struct SampleTables {
    std::vector<std::string> cardIps;  // by card index
    std::vector<SampleVl> vls;
};

// The sample plan for `cards` cards: two TT VLs per card (100 ms and 250 ms)
// and one best-effort frame per card every 500 ms.
SampleTables sampleTables(unsigned cards);

// Writes schedule.xlsx, ext.xlsx, tt.xlsx and hg.xlsx into `dir` (made if
// missing). Returns an empty text on success, else what failed.
std::string writeSampleWorkbooks(const std::string& dir, const SampleTables& tables);

}  // namespace example
