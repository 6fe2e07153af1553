// The service reads its workbooks from "../es_table/" relative to its working
// directory. EsTableDir gives a test such a layout in a temporary directory and
// writes the four workbooks from records, laid out column by column as the
// service reads them (heading row first).
#pragma once

#include "protocol/protocol.h"
#include "support/xlsx_fixture.h"

#include <QString>
#include <QTemporaryDir>

#include <vector>

namespace testsupport {

// Payload as the workbooks hold it: upper-case hex byte pairs separated by
// spaces ("01 02 0A").
QString hexText(const QByteArray& bytes);

// Sheets of the four workbooks: a heading row, then one row per record. Empty
// texts and payloads are left without a cell; numbers are always written.
// Callers may edit the rows (drop a cell, put text in a number column) before
// writing them.
XlsxRows scheduleSheet(const std::vector<StructTTEScheduleElement>& routes);
XlsxRows extSheet(const std::vector<StructTTEExtScheduleElement>& rows);
XlsxRows ttSheet(const std::vector<StructTTETTElement>& frames);
XlsxRows hgSheet(const std::vector<StructTTESampleElement>& samples);

// A card of the card configuration is an extension row: column 2 index,
// column 3 IP, column 6 port.
StructTTEExtScheduleElement cardRow(unsigned index, const QString& ip, unsigned port = 0,
                                    const QString& vlid = QString());

class EsTableDir {
public:
    // Makes <tmp>/work and <tmp>/es_table and, when enter is true, makes
    // <tmp>/work the working directory until destruction (the working
    // directory is process-wide: no other thread may depend on it meanwhile).
    explicit EsTableDir(bool enter = true);
    ~EsTableDir();
    EsTableDir(const EsTableDir&) = delete;
    EsTableDir& operator=(const EsTableDir&) = delete;

    bool isValid() const { return valid_; }
    QString workDir() const;
    QString tableDir() const;
    QString path(const QString& fileName) const;  // tableDir()/fileName

    bool write(const QString& fileName, const XlsxRows& rows,
               XlsxStrings strings = XlsxStrings::Shared) const;
    bool writeSchedule(const std::vector<StructTTEScheduleElement>& routes,
                       XlsxStrings strings = XlsxStrings::Shared) const;
    bool writeExt(const std::vector<StructTTEExtScheduleElement>& rows,
                  XlsxStrings strings = XlsxStrings::Shared) const;
    bool writeTT(const std::vector<StructTTETTElement>& frames,
                 XlsxStrings strings = XlsxStrings::Shared) const;
    bool writeHG(const std::vector<StructTTESampleElement>& samples,
                 XlsxStrings strings = XlsxStrings::Shared) const;

private:
    QTemporaryDir root_;
    QString previousDir_;
    bool entered_ = false;
    bool valid_ = false;
};

}  // namespace testsupport
