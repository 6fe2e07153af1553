/*
 * Builds spreadsheet rows from schedule, external-card, TT-frame and sample element lists, each as
 * a heading row followed by one row per element, and writes them as .xlsx files into the es_table
 * directory of a temporary tree. EsTableDir makes that tree with work/ and es_table/ under it. It
 * can make work/ the current directory while it lives, and puts the previous directory back when
 * destroyed.
 */
#include "support/es_table.h"

#include <gtest/gtest.h>

#include <QDir>

namespace testsupport {

// Gives upper-case hex with a space between bytes, so bytes 0x0a 0xff give "0A FF".
QString hexText(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

namespace {

// An empty text becomes a default-constructed cell, not a cell that holds empty text.
XlsxCell textCell(const QString& text) {
    return text.isEmpty() ? XlsxCell() : XlsxCell(text);
}

XlsxRow headings(std::initializer_list<const char*> names) {
    XlsxRow row;
    for (const char* n : names) row.emplace_back(n);
    return row;
}

}  // namespace

// The four MAC and VL-port columns are always "-", whatever the route holds. Each cell lines up
// with the heading in the same position, so a new heading needs a cell in the same place.
XlsxRows scheduleSheet(const std::vector<StructTTEScheduleElement>& routes) {
    XlsxRows rows{
        headings({"index", "business type", "udp port", "sender equipment", "sender ip", "sender switch",
                  "sender mac", "sender vl port", "receiver mac", "receiver vl port", "receiver equipment",
                  "receiver ip", "receiver switch", "message type", "message length", "period ms", "vl id",
                  "sender port type", "receiver port type"})};
    for (const auto& r : routes) {
        rows.push_back(XlsxRow{
            XlsxCell(r.index), textCell(r.business_type), XlsxCell(r.udp_port), textCell(r.sender_equip),
            textCell(r.sender_ip), textCell(r.sender_switchboard), XlsxCell("-"), XlsxCell("-"),
            XlsxCell("-"), XlsxCell("-"), textCell(r.recver_equip), textCell(r.recver_ip),
            textCell(r.recver_switchboard), textCell(r.msg_type), XlsxCell(r.msg_len), XlsxCell(r.msg_period),
            textCell(r.vlid), XlsxCell(r.sender_port_type), XlsxCell(r.recver_port_type)});
    }
    return rows;
}

XlsxRows extSheet(const std::vector<StructTTEExtScheduleElement>& ext) {
    XlsxRows rows{headings({"row", "slot", "card ip", "send mac", "receive mac", "send port", "send channel",
                            "receive udp port", "vl id"})};
    int n = 0;
    for (const auto& e : ext) {
        // The row column counts elements from 1 and comes from no field of the element.
        rows.push_back(XlsxRow{XlsxCell(++n), XlsxCell(e.ext_slot_no), textCell(e.ext_tte_ip),
                               textCell(e.ext_send_mac), textCell(e.ext_recv_mac), XlsxCell(e.ext_send_port),
                               XlsxCell(e.ext_send_ch), XlsxCell(e.ext_recv_udp_port), textCell(e.ext_vlid)});
    }
    return rows;
}

XlsxRows ttSheet(const std::vector<StructTTETTElement>& frames) {
    XlsxRows rows{
        headings({"vl id", "payload", "length", "data index", "card", "be port type", "be period ms"})};
    for (const auto& f : frames) {
        // The length column is the payload's byte count, so it always matches the hex payload
        // beside it.
        rows.push_back(XlsxRow{textCell(f.vlid), textCell(hexText(f.data)), XlsxCell(f.data.size()),
                               XlsxCell(f.data_index), XlsxCell(f.dataCardId), XlsxCell(f.beport),
                               XlsxCell(f.betime)});
    }
    return rows;
}

XlsxRows hgSheet(const std::vector<StructTTESampleElement>& samples) {
    XlsxRows rows{headings({"index", "vl id", "payload", "card", "period ms"})};
    for (const auto& s : samples) {
        rows.push_back(XlsxRow{XlsxCell(s.index), textCell(s.vlid), textCell(hexText(s.data)),
                               XlsxCell(s.CardId), XlsxCell(s.period)});
    }
    return rows;
}

// Only the slot, IP, send port and VL id are set. Every other field keeps its default-constructed
// value.
StructTTEExtScheduleElement cardRow(unsigned index, const QString& ip, unsigned port, const QString& vlid) {
    StructTTEExtScheduleElement e;
    e.ext_slot_no = index;
    e.ext_tte_ip = ip;
    e.ext_send_port = port;
    e.ext_vlid = vlid;
    return e;
}

// valid_ becomes true only when the temporary directory, both subdirectories and, if asked, the
// change into work/ all succeed. Each failure adds a non-fatal gtest failure and returns early.
EsTableDir::EsTableDir(bool enter) {
    if (!root_.isValid()) {
        ADD_FAILURE() << "cannot make a temporary directory";
        return;
    }
    QDir root(root_.path());
    if (!root.mkpath("work") || !root.mkpath("es_table")) {
        ADD_FAILURE() << "cannot make work/ and es_table/ under " << root_.path().toStdString();
        return;
    }
    if (enter) {
        previousDir_ = QDir::currentPath();
        if (!QDir::setCurrent(workDir())) {
            ADD_FAILURE() << "cannot enter " << workDir().toStdString();
            return;
        }
        // entered_ is set only after setCurrent succeeds, so the destructor restores the directory
        // only when it was actually changed.
        entered_ = true;
    }
    valid_ = true;
}

EsTableDir::~EsTableDir() {
    if (entered_) QDir::setCurrent(previousDir_);
}

QString EsTableDir::workDir() const {
    return root_.path() + "/work";
}
QString EsTableDir::tableDir() const {
    return root_.path() + "/es_table";
}
// For example, path("ext.xlsx") gives <temporary root>/es_table/ext.xlsx.
QString EsTableDir::path(const QString& fileName) const {
    return tableDir() + "/" + fileName;
}

// Returns writeXlsx's result, so a failed write comes back as false rather than as a test failure.
bool EsTableDir::write(const QString& fileName, const XlsxRows& rows, XlsxStrings strings) const {
    return writeXlsx(path(fileName), rows, strings);
}

bool EsTableDir::writeSchedule(const std::vector<StructTTEScheduleElement>& routes,
                               XlsxStrings strings) const {
    return write("schedule.xlsx", scheduleSheet(routes), strings);
}

bool EsTableDir::writeExt(const std::vector<StructTTEExtScheduleElement>& rows, XlsxStrings strings) const {
    return write("ext.xlsx", extSheet(rows), strings);
}

bool EsTableDir::writeTT(const std::vector<StructTTETTElement>& frames, XlsxStrings strings) const {
    return write("tt.xlsx", ttSheet(frames), strings);
}

bool EsTableDir::writeHG(const std::vector<StructTTESampleElement>& samples, XlsxStrings strings) const {
    return write("hg.xlsx", hgSheet(samples), strings);
}

}  // namespace testsupport
