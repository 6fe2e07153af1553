// Readers of the four workbooks under "../es_table/": the schedule (route
// table), the extension rows (merged into the routes; also the card
// configuration), the TT frames and the HG sample frames. They run on the
// flow-control thread (the card configuration on the service's owner thread)
// and only fill the records they are given; loading the tables into the cards
// is the flow state's job.
//
// Every reader works on the workbook's current sheet. Row 1 holds headings;
// data rows run from row 2 to the used range's last row, columns from 1 to its
// last column, both clipped to the last row and column that hold a cell. A
// formatted empty range is rows of the sheet without a value: the schedule
// and HG readers skip every row with no value in any column they read (one
// MSG line gives how many), and such a row ends the TT table. Log lines about
// a value name the file, the sheet, the row and the cell. Memory a reader
// cannot get, for the workbook or for the records it makes of it, refuses
// that workbook: one ERR line, and what the reader fills is left empty (the
// card configuration too), as for a workbook that cannot be read.
#ifndef CONTROL_WORKBOOKREADERS_H
#define CONTROL_WORKBOOKREADERS_H

#include "protocol/protocol.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <vector>

namespace workbooks {

inline constexpr char kScheduleFile[] = "../es_table/schedule.xlsx";
inline constexpr char kExtFile[] = "../es_table/ext.xlsx";
inline constexpr char kTTFile[] = "../es_table/tt.xlsx";
inline constexpr char kHGFile[] = "../es_table/hg.xlsx";

// The service has eight card slots, indexes 0 to 7.
constexpr unsigned kMaxCards = 8;

// Payload cell text to bytes: spaces removed, pairs of hex digits, anything
// else skipped.
QByteArray payloadFromText(const QString& text);

// A thread whose loads must end when its owner stops: while an object of
// this class lives, the schedule, extension, TT and HG readers on that
// thread give up between two rows once stop reads true, with one MSG line naming the file and the row; what
// the reader fills is left empty and it returns as for a workbook that
// cannot be read (false where it returns a result), without an ERR line, so
// that a stop does not wait for the rest of a large workbook.
class GiveUpLoadsWhen {
public:
    explicit GiveUpLoadsWhen(const std::atomic<bool>& stop);
    ~GiveUpLoadsWhen();
    GiveUpLoadsWhen(const GiveUpLoadsWhen&) = delete;
    GiveUpLoadsWhen& operator=(const GiveUpLoadsWhen&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// Named as the operations they serve (the flow state's readers, the service
// object's card configuration): every log line carries its function's name.

// Fills schedule from the schedule workbook (emptied first). False when the
// sheet has fewer than 15 columns or cannot be read.
bool ReadBaseScheduleFromFile(const QString& path, StructTTESchedule& schedule);

// Rebuilds ext from the extension workbook (emptied first, whatever follows)
// and copies each VL's extension fields into the schedule rows of that VL.
// False when the sheet has fewer than 9 columns or cannot be read.
bool ReadExtScheduleFromFile(const QString& path, QMap<QString, StructTTEExtScheduleElement>& ext,
                             StructTTESchedule& schedule);

// The two above in sequence; the extension workbook is read only when the
// schedule was. The outcome shows only in the log.
void ReadScheduleFromFile(const QString& schedulePath, const QString& extPath,
                          QMap<QString, StructTTEExtScheduleElement>& ext, StructTTESchedule& schedule);

// Fills tt from the TT workbook (emptied first), up to the first row with
// neither VL id nor payload.
void ReadTTFromFile(const QString& path, StructTTETTData& tt);

// Fills samples from the HG workbook (emptied first), one element per row
// that holds a value.
void ReadHGFromFile(const QString& path, StructTTESampleData& samples);

// The card configuration from the extension workbook: one card per distinct
// IP (column 3) in row order up to the first row without one, index from
// column 2, port from column 6. False when the workbook cannot be read; cards
// then keeps its rows.
bool load_card_config(const QString& path, std::vector<StructTTECardElement>& cards);

// Earlier names of the readers above.
inline bool readBaseSchedule(const QString& path, StructTTESchedule& schedule) {
    return ReadBaseScheduleFromFile(path, schedule);
}
inline void readSchedule(const QString& schedulePath, const QString& extPath,
                         QMap<QString, StructTTEExtScheduleElement>& ext, StructTTESchedule& schedule) {
    ReadScheduleFromFile(schedulePath, extPath, ext, schedule);
}
inline void readTT(const QString& path, StructTTETTData& tt) {
    ReadTTFromFile(path, tt);
}
inline void readHG(const QString& path, StructTTESampleData& samples) {
    ReadHGFromFile(path, samples);
}
inline bool readCardConfig(const QString& path, std::vector<StructTTECardElement>& cards) {
    return load_card_config(path, cards);
}

}  // namespace workbooks

#endif
