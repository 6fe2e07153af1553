/*
 * Builds a small sample configuration for a given number of cards and writes it as four
 * single-sheet xlsx workbooks using libxlsxwriter. sampleTables gives each card an IP and two VLs.
 * writeSampleWorkbooks turns those into row vectors for the schedule, extension, TT and hg sheets,
 * with synthetic 64-byte frames written as spaced hex text. It then writes each sheet through
 * writeSheet and stops at the first failure. Failures come back as text, and an empty string means
 * success.
 */
#include "sample_workbooks.h"

#include <sys/stat.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstdio>
#include <variant>

namespace example {
namespace {

// A cell: nothing, a number or a text.
using Cell = std::variant<std::monostate, double, std::string>;
using Row = std::vector<Cell>;

// Cell positions come straight from vector indices, so row 0 of `rows` is the heading row.
// Monostate cells get no write call and stay blank in the sheet.
std::string writeSheet(const std::string& path, const std::vector<Row>& rows) {
    lxw_workbook* wb = workbook_new(path.c_str());
    if (wb == nullptr) return "cannot create " + path;
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const auto row = static_cast<lxw_row_t>(r);
            const auto col = static_cast<lxw_col_t>(c);
            if (const double* n = std::get_if<double>(&rows[r][c]))
                worksheet_write_number(ws, row, col, *n, nullptr);
            else if (const std::string* s = std::get_if<std::string>(&rows[r][c]))
                worksheet_write_string(ws, row, col, s->c_str(), nullptr);
        }
    }
    // The results of the individual write calls are ignored, so any error only surfaces here.
    // Closing both saves the file and releases the workbook.
    const lxw_error err = workbook_close(wb);
    return err == LXW_NO_ERROR ? std::string() : path + ": " + lxw_strerror(err);
}

Row headings(std::initializer_list<const char*> names) {
    Row row;
    for (const char* n : names) row.emplace_back(std::string(n));
    return row;
}

std::string hexPairs(const std::vector<uint8_t>& bytes) {
    std::string out;
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The four-byte buffer fits a space, two hex digits and the terminator. Only the first
        // byte has no leading space, so {0x01, 0xAB} gives "01 AB".
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += pair;
    }
    return out;
}

// A 64-byte Ethernet-like frame: addresses, EtherType, then a readable text.
// Bytes 19-20 are the frame counter the TT sender steps on each send.
std::vector<uint8_t> framePayload(unsigned card, unsigned tag, const std::string& text) {
    // Bytes 0-5 are the destination, 6-11 the source, 12-13 the EtherType and 14 the tag. Bytes
    // 15-21 stay zero, and the text starts at byte 22. For card 0 the destination is
    // 01-00-5E-00-00-01. The uint8_t casts wrap when card+1 or tag exceeds 255.
    std::vector<uint8_t> f(64, 0);
    const uint8_t dst[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, static_cast<uint8_t>(card + 1)};
    const uint8_t src[6] = {
        0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(card + 1), static_cast<uint8_t>(tag)};
    for (int i = 0; i < 6; ++i) {
        f[i] = dst[i];
        f[6 + i] = src[i];
    }
    f[12] = 0x88;
    f[13] = 0xD7;
    f[14] = static_cast<uint8_t>(tag);
    // The bound keeps the frame at 64 bytes, so text past 42 characters is silently cut.
    for (size_t i = 0; i < text.size() && 22 + i < f.size(); ++i) f[22 + i] = static_cast<uint8_t>(text[i]);
    return f;
}

bool makeDir(const std::string& dir) {
    // An existing entry at the path also counts as success, so a rerun reuses the directory.
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

SampleTables sampleTables(unsigned cards) {
    SampleTables t;
    for (unsigned c = 0; c < cards; ++c) {
        t.cardIps.push_back("10.20.0." + std::to_string(c + 1));
        char vlid[16];
        // Card c gets ids 0x0100 + 16c + 1 and + 2. For example, card 2 gets "0x0121" on port 10
        // every 100 ms and "0x0122" on port 11 every 250 ms.
        std::snprintf(vlid, sizeof vlid, "0x%04X", 0x0100 + c * 0x10 + 1);
        t.vls.push_back({vlid, c, 10, 100});
        std::snprintf(vlid, sizeof vlid, "0x%04X", 0x0100 + c * 0x10 + 2);
        t.vls.push_back({vlid, c, 11, 250});
    }
    return t;
}

std::string writeSampleWorkbooks(const std::string& dir, const SampleTables& t) {
    if (!makeDir(dir)) return "cannot make " + dir;

    // Routes: sender IP names the card; port type 4 with TT traffic gives the
    // frames EtherType 0x88D7 on the wire.
    std::vector<Row> schedule{
        headings({"index", "business type", "udp port", "sender equipment", "sender ip", "sender switch",
                  "sender mac", "sender vl port", "receiver mac", "receiver vl port", "receiver equipment",
                  "receiver ip", "receiver switch", "message type", "message length", "period ms", "vl id",
                  "sender port type", "receiver port type"})};
    // Extension rows: card index, card IP, output port per VL; the first row
    // of each IP is also that card's configuration.
    std::vector<Row> ext{headings({"row", "slot", "card ip", "send mac", "receive mac", "send port",
                                   "send channel", "receive udp port", "vl id"})};
    std::vector<Row> tt{
        headings({"vl id", "payload", "length", "data index", "card", "be port type", "be period ms"})};
    std::vector<Row> hg{headings({"index", "vl id", "payload", "card", "period ms"})};

    // n counts VLs across all cards starting from 1. It numbers the rows and derives UDP ports
    // 20000+n and 30000+n and the frame tags.
    int n = 0;
    for (const SampleVl& vl : t.vls) {
        ++n;
        // Requires vl.card to be a valid index into cardIps. This holds for tables built by
        // sampleTables.
        const std::string& ip = t.cardIps[vl.card];
        schedule.push_back(Row{double(n), std::string("status"), double(20000 + n), std::string("unit-a"), ip,
                               std::string("sw-1"), std::string("-"), std::string("-"), std::string("-"),
                               std::string("-"), std::string("unit-b"), std::string("10.30.0.1"),
                               std::string("sw-2"), std::string("TT"), double(60), double(vl.periodMs),
                               vl.vlid, double(4), double(4)});
        ext.push_back(Row{double(n), double(vl.card), ip, std::string("02-00-00-00-00-01"),
                          std::string("01-00-5E-00-00-01"), double(vl.port), double(0), double(30000 + n),
                          vl.vlid});
        // Two frames per VL, sent in rotation.
        for (unsigned k = 0; k < 2; ++k) {
            const std::string text =
                "card " + std::to_string(vl.card + 1) + " " + vl.vlid + " #" + std::to_string(k + 1);
            // The tag is 2n+k, so the first VL gets tags 2 and 3. The data index k gives the
            // frame's place in the rotation.
            tt.push_back(Row{vl.vlid, hexPairs(framePayload(vl.card, n * 2 + k, text)), double(64), double(k),
                             double(vl.card + 1), double(0), double(0)});
        }
        // hg frames use tag 0xE0+n, so the first VL's sample frame carries 0xE1.
        hg.push_back(Row{double(n), vl.vlid, hexPairs(framePayload(vl.card, 0xE0 + n, "sample " + vl.vlid)),
                         double(vl.card + 1), double(vl.periodMs)});
    }
    // One best-effort frame per card (no VL id): port 256, port type 4, 500 ms.
    for (unsigned c = 0; c < t.cardIps.size(); ++c)
        tt.push_back(
            Row{std::monostate(),
                hexPairs(framePayload(c, 0xB0 + c, "card " + std::to_string(c + 1) + " best effort")),
                double(64), double(0), double(c + 1), double(4), double(500)});

    // The pairs hold references to the row vectors, so the tables are not copied. The files are
    // written in this fixed order. On an error, earlier files stay written and later ones are
    // never created.
    for (const auto& [file, rows] :
         {std::pair<const char*, const std::vector<Row>&>{"schedule.xlsx", schedule},
          {"ext.xlsx", ext},
          {"tt.xlsx", tt},
          {"hg.xlsx", hg}}) {
        const std::string err = writeSheet(dir + "/" + file, rows);
        if (!err.empty()) return err;
    }
    return {};
}

}  // namespace example
