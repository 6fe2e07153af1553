/*
 * Builds workbook and zip files for tests. XlsxCell factories describe one cell, and writeCell
 * maps each kind onto the matching libxlsxwriter call. writeXlsx and writeXlsxRows create a
 * workbook with one bold format and write every cell; errors become gtest failures and a false
 * return. The libzip helpers write archives from in-memory entries or from a RepeatedEntry
 * streamed through a callback. They also read, replace or remove one entry and patch declared
 * sizes in the headers. minimalPackage hand-builds the parts of a one-sheet package.
 */
#include "support/xlsx_fixture.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>

#include <QFile>

#include <memory>

namespace testsupport {

// The value is kept in number as 1 or 0; writeCell reads it back as number != 0.
XlsxCell XlsxCell::boolean(bool value) {
    XlsxCell c;
    c.kind = Kind::Boolean;
    c.number = value ? 1 : 0;
    return c;
}

// The formula is written with number as its stored result, so a reader that does not recalculate
// sees cachedResult.
XlsxCell XlsxCell::formula(const QString& formula, double cachedResult) {
    XlsxCell c;
    c.kind = Kind::NumberFormula;
    c.formulaText = formula;
    c.number = cachedResult;
    return c;
}

XlsxCell XlsxCell::textFormula(const QString& formula, const QString& cachedResult) {
    XlsxCell c;
    c.kind = Kind::TextFormula;
    c.formulaText = formula;
    c.text = cachedResult;
    return c;
}

// Blank writes a cell with the bold format and no value, unlike None, which writes nothing at all.
XlsxCell XlsxCell::blank() {
    XlsxCell c;
    c.kind = Kind::Blank;
    return c;
}

// Runs alternate plain and bold in writeCell: runs 0, 2, … are plain and runs 1, 3, … bold.
XlsxCell XlsxCell::rich(const QStringList& runs) {
    XlsxCell c;
    c.kind = Kind::Rich;
    c.runs = runs;
    return c;
}

namespace {

// Closing also writes the file, so an early return still leaves the workbook closed and freed.
struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const {
        if (wb) workbook_close(wb);
    }
};

// Row and column are zero-based; marked is the bold format. A writer error records a gtest failure
// and returns false, so the caller can go on and report at the end.
bool writeCell(lxw_worksheet* ws, lxw_format* marked, lxw_row_t row, lxw_col_t col, const XlsxCell& cell) {
    using Kind = XlsxCell::Kind;
    lxw_error err = LXW_NO_ERROR;
    switch (cell.kind) {
        case Kind::None:
            return true;
        case Kind::Number:
            err = worksheet_write_number(ws, row, col, cell.number, nullptr);
            break;
        case Kind::Text:
            // The writer drops an empty text without a format; keep the cell.
            if (cell.text.isEmpty())
                err = worksheet_write_blank(ws, row, col, marked);
            else
                err = worksheet_write_string(ws, row, col, cell.text.toUtf8().constData(), nullptr);
            break;
        case Kind::Boolean:
            err = worksheet_write_boolean(ws, row, col, cell.number != 0, nullptr);
            break;
        case Kind::NumberFormula:
            err = worksheet_write_formula_num(ws, row, col, cell.formulaText.toUtf8().constData(), nullptr,
                                              cell.number);
            break;
        case Kind::TextFormula:
            err = worksheet_write_formula_str(ws, row, col, cell.formulaText.toUtf8().constData(), nullptr,
                                              cell.text.toUtf8().constData());
            break;
        case Kind::Blank:
            err = worksheet_write_blank(ws, row, col, marked);
            break;
        case Kind::Rich: {
            // texts keeps the UTF-8 bytes and tuples the entries alive for the call, since list
            // holds only pointers into them.
            std::vector<QByteArray> texts;
            for (const QString& r : cell.runs) texts.push_back(r.toUtf8());
            std::vector<lxw_rich_string_tuple> tuples(texts.size());
            std::vector<lxw_rich_string_tuple*> list;
            for (size_t i = 0; i < texts.size(); ++i) {
                // For runs {"a","b","c"}, "a" is plain, "b" bold and "c" plain.
                tuples[i].format = (i % 2) ? marked : nullptr;
                tuples[i].string = texts[i].data();
                list.push_back(&tuples[i]);
            }
            // The list must end with a null entry.
            list.push_back(nullptr);
            err = worksheet_write_rich_string(ws, row, col, list.data(), nullptr);
            break;
        }
    }
    if (err != LXW_NO_ERROR) {
        ADD_FAILURE() << "fixture writer refused cell (" << row << "," << col << "): " << lxw_strerror(err);
        return false;
    }
    return true;
}

}  // namespace

// One unnamed sheet at A1 with the default options apart from the string storage.
bool writeXlsx(const QString& path, const XlsxRows& rows, XlsxStrings strings) {
    XlsxSheet sheet;
    sheet.rows = rows;
    XlsxOptions options;
    options.strings = strings;
    return writeXlsx(path, std::vector<XlsxSheet>{sheet}, options);
}

bool writeXlsx(const QString& path, const std::vector<XlsxSheet>& sheets, const XlsxOptions& options) {
    QFile::remove(path);
    lxw_workbook_options opts{};
    // Constant-memory mode writes strings inline instead of through a shared table and needs rows
    // in ascending order, which the row-major loops below keep.
    opts.constant_memory = options.strings == XlsxStrings::Inline ? LXW_TRUE : LXW_FALSE;
    const QByteArray file = QFile::encodeName(path);
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(file.constData(), &opts));
    if (!wb) {
        ADD_FAILURE() << "cannot create fixture workbook " << path.toStdString();
        return false;
    }
    // One bold format serves every sheet: blanks, empty texts and odd rich runs use it.
    lxw_format* marked = workbook_add_format(wb.get());
    format_set_bold(marked);
    bool ok = true;
    for (size_t s = 0; s < sheets.size(); ++s) {
        const XlsxSheet& sheet = sheets[s];
        const QByteArray name = sheet.name.toUtf8();
        lxw_worksheet* ws =
            workbook_add_worksheet(wb.get(), sheet.name.isEmpty() ? nullptr : name.constData());
        if (!ws) {
            ADD_FAILURE() << "fixture writer refused sheet " << s;
            return false;
        }
        // activeSheet counts from 0; a value matching no sheet leaves the writer's default active.
        if (static_cast<int>(s) == options.activeSheet) worksheet_activate(ws);
        // firstRow and firstColumn are 1-based: with firstRow 3 the first row lands on zero-based
        // row 2. The call comes before && ok, so every cell is still tried after one has failed.
        for (size_t r = 0; r < sheet.rows.size(); ++r)
            for (size_t c = 0; c < sheet.rows[r].size(); ++c)
                ok = writeCell(ws, marked, static_cast<lxw_row_t>(sheet.firstRow - 1 + r),
                               static_cast<lxw_col_t>(sheet.firstColumn - 1 + c), sheet.rows[r][c]) &&
                     ok;
    }
    // Released first so the deleter does not close the workbook a second time.
    const lxw_error err = workbook_close(wb.release());
    if (err != LXW_NO_ERROR) {
        ADD_FAILURE() << "fixture writer failed on " << path.toStdString() << ": " << lxw_strerror(err);
        return false;
    }
    return ok;
}

// Asks makeRow for each row in turn and writes it from A1 on, so the rows need not all be held at
// once.
bool writeXlsxRows(const QString& path, int rowCount, const std::function<XlsxRow(int)>& makeRow,
                   XlsxStrings strings) {
    QFile::remove(path);
    lxw_workbook_options opts{};
    opts.constant_memory = strings == XlsxStrings::Inline ? LXW_TRUE : LXW_FALSE;
    const QByteArray file = QFile::encodeName(path);
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(file.constData(), &opts));
    lxw_worksheet* ws = wb ? workbook_add_worksheet(wb.get(), nullptr) : nullptr;
    if (!ws) {
        ADD_FAILURE() << "cannot create fixture workbook " << path.toStdString();
        return false;
    }
    lxw_format* marked = workbook_add_format(wb.get());
    format_set_bold(marked);
    bool ok = true;
    // Stops asking for rows once a cell has failed, though the rest of that row is still written.
    for (int r = 0; r < rowCount && ok; ++r) {
        const XlsxRow row = makeRow(r);
        for (size_t c = 0; c < row.size(); ++c)
            ok = writeCell(ws, marked, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), row[c]) && ok;
    }
    const lxw_error err = workbook_close(wb.release());
    if (err != LXW_NO_ERROR) {
        ADD_FAILURE() << "fixture writer failed on " << path.toStdString() << ": " << lxw_strerror(err);
        return false;
    }
    return ok;
}

namespace {

// zip_discard closes without writing, so an archive given up on an error is not saved.
struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};

// On failure libzip's error code is turned into text for the gtest failure, and null is returned.
zip_t* openZip(const QString& path, int flags) {
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), flags, &error);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        ADD_FAILURE() << "fixture zip " << path.toStdString() << ": " << zip_error_strerror(&ze);
        zip_error_fini(&ze);
    }
    return z;
}

bool putEntry(zip_t* z, const QString& name, const QByteArray& content, bool deflate) {
    // libzip reads the buffer at close time; give it a copy it frees itself
    // (it takes no ownership of an empty buffer, so pass none then).
    void* copy = nullptr;
    if (!content.isEmpty()) {
        copy = malloc(static_cast<size_t>(content.size()));
        if (!copy) return false;
        memcpy(copy, content.constData(), static_cast<size_t>(content.size()));
    }
    zip_source_t* src = zip_source_buffer(z, copy, static_cast<zip_uint64_t>(content.size()), copy ? 1 : 0);
    if (!src) {
        free(copy);
        return false;
    }
    // Overwrite replaces an entry of the same name, which replaceZipEntry relies on.
    const zip_int64_t idx =
        zip_file_add(z, name.toUtf8().constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    // A source that was not added still belongs to the caller, so it is freed here.
    if (idx < 0) {
        zip_source_free(src);
        ADD_FAILURE() << "fixture zip refused entry " << name.toStdString() << ": " << zip_strerror(z);
        return false;
    }
    // Level 0 asks for the default compression level.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    return true;
}

// A failed close leaves the handle open, so ownership is released only on success; otherwise the
// deleter discards it.
bool closeZip(std::unique_ptr<zip_t, ZipCloser>& z, const QString& path) {
    if (zip_close(z.get()) != 0) {
        ADD_FAILURE() << "fixture zip " << path.toStdString() << ": " << zip_strerror(z.get());
        return false;
    }
    z.release();
    return true;
}

}  // namespace

// One compression choice applies to every entry; a repeated name overwrites the earlier entry.
bool writeZip(const QString& path, const ZipEntries& entries, bool deflate) {
    QFile::remove(path);
    std::unique_ptr<zip_t, ZipCloser> z(openZip(path, ZIP_CREATE | ZIP_TRUNCATE));
    if (!z) return false;
    for (const auto& e : entries)
        if (!putEntry(z.get(), e.first, e.second, deflate)) return false;
    return closeZip(z, path);
}

namespace {

// Hands out a RepeatedEntry piece by piece as libzip asks for bytes.
struct RepeatedSource {
    const RepeatedEntry* entry;
    qint64 position = 0;

    qint64 size() const {
        return entry->head.size() + entry->unit.size() * entry->count + entry->tail.size();
    }
    // Copies up to want bytes from position, crossing from head to units to tail within one call,
    // and returns 0 once the end is reached.
    zip_int64_t read(char* out, zip_uint64_t want) {
        const qint64 headEnd = entry->head.size();
        const qint64 unitsEnd = headEnd + entry->unit.size() * entry->count;
        zip_uint64_t done = 0;
        while (done < want && position < size()) {
            const char* from;
            qint64 available;
            if (position < headEnd) {
                from = entry->head.constData() + position;
                available = headEnd - position;
            } else if (position < unitsEnd) {
                // With a head of 2 bytes and a unit of 3 bytes, position 7 is (7 - 2) % 3 = 2
                // bytes into a unit, with 1 byte left in it.
                const qint64 at = (position - headEnd) % entry->unit.size();
                from = entry->unit.constData() + at;
                available = entry->unit.size() - at;
            } else {
                from = entry->tail.constData() + (position - unitsEnd);
                // The tail ends the stream, so what is left of the whole size is what is left of
                // the tail.
                available = size() - position;
            }
            const qint64 n = std::min<qint64>(available, static_cast<qint64>(want - done));
            memcpy(out + done, from, static_cast<size_t>(n));
            done += static_cast<zip_uint64_t>(n);
            position += n;
        }
        return static_cast<zip_int64_t>(done);
    }
};

// OPEN rewinds, so the data can be read more than once. STAT gives the full size before any read.
// FREE deletes the state, which the source owns once it is made.
zip_int64_t repeatedCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<RepeatedSource*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->position = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return s->read(static_cast<char*>(data), len);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(s->size());
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return 2 * sizeof(int);
        case ZIP_SOURCE_FREE:
            delete s;
            return 0;
        // Announces exactly the commands handled above; every other command gets -1.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

}  // namespace

// Writes the other entries, skipping any that carry big's name, then adds big as a streamed entry
// whose bytes are made on demand and never held whole.
bool writeZip(const QString& path, const ZipEntries& entries, const RepeatedEntry& big) {
    QFile::remove(path);
    std::unique_ptr<zip_t, ZipCloser> z(openZip(path, ZIP_CREATE | ZIP_TRUNCATE));
    if (!z) return false;
    for (const auto& e : entries)
        if (e.first != big.name && !putEntry(z.get(), e.first, e.second, true)) return false;
    // The state points at big, which libzip reads only during closeZip below, while big is still
    // alive.
    auto* state = new RepeatedSource{&big};
    zip_source_t* src = zip_source_function(z.get(), repeatedCallback, state);
    if (!src) {
        delete state;
        return false;
    }
    const zip_int64_t idx = zip_file_add(z.get(), big.name.toUtf8().constData(), src, ZIP_FL_OVERWRITE);
    if (idx < 0) {
        // Freeing the source deletes the state through ZIP_SOURCE_FREE.
        zip_source_free(src);
        ADD_FAILURE() << "fixture zip " << path.toStdString() << ": " << zip_strerror(z.get());
        return false;
    }
    // The fastest deflate: the input is one pattern over and over.
    zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    return closeZip(z, path);
}

// Overwrites the uncompressed size of entry name in its local header and its central-directory
// record, leaving the data as it is, so the declared size can differ from what the data expands
// to. Every byte offset is checked for either signature followed by the name.
bool declareZipEntrySize(const QString& path, const QByteArray& name, quint32 size) {
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite)) return false;
    QByteArray all = f.readAll();
    const auto u16 = [&](int at) { return quint8(all[at]) | quint8(all[at + 1]) << 8; };
    const auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i) all[at + i] = static_cast<char>(v >> (8 * i));
    };
    const auto nameAt = [&](int at, int length) {
        return length == name.size() && at + length <= all.size() &&
               memcmp(all.constData() + at, name.constData(), static_cast<size_t>(length)) == 0;
    };
    int patched = 0;
    // Local header: size at 22, name length at 26, name at 30. Central record: size at 24, name
    // length at 28, name at 46. The bound keeps the fixed fields of both kinds inside the buffer.
    for (int at = 0; at + 46 < all.size(); ++at) {
        if (memcmp(all.constData() + at, "PK\x03\x04", 4) == 0 && nameAt(at + 30, u16(at + 26))) {
            put32(at + 22, size);
            ++patched;
        } else if (memcmp(all.constData() + at, "PK\x01\x02", 4) == 0 && nameAt(at + 46, u16(at + 28))) {
            put32(at + 24, size);
            ++patched;
        }
    }
    // Exactly two patched headers are expected; any other count returns before anything is written
    // back.
    if (patched != 2) {
        ADD_FAILURE() << "fixture zip " << path.toStdString() << ": " << patched << " headers of "
                      << name.toStdString();
        return false;
    }
    // The length is unchanged, so writing the buffer from the start replaces the file's bytes in
    // place.
    f.seek(0);
    return f.write(all) == all.size();
}

// Any failure returns an empty array, as an empty entry also does; ok, when given, tells them
// apart, since it turns true only after a full read.
QByteArray readZipEntry(const QString& path, const QString& name, bool* ok) {
    if (ok) *ok = false;
    std::unique_ptr<zip_t, ZipCloser> z(openZip(path, ZIP_RDONLY));
    if (!z) return QByteArray();
    zip_stat_t st;
    if (zip_stat(z.get(), name.toUtf8().constData(), 0, &st) != 0) return QByteArray();
    zip_file_t* f = zip_fopen_index(z.get(), st.index, 0);
    if (!f) return QByteArray();
    QByteArray out(static_cast<int>(st.size), '\0');
    const zip_int64_t n = zip_fread(f, out.data(), st.size);
    zip_fclose(f);
    if (n != static_cast<zip_int64_t>(st.size)) return QByteArray();
    if (ok) *ok = true;
    return out;
}

// Flags 0 open an existing archive, and the entry is overwritten, or added when absent, with
// deflate.
bool replaceZipEntry(const QString& path, const QString& name, const QByteArray& content) {
    std::unique_ptr<zip_t, ZipCloser> z(openZip(path, 0));
    if (!z) return false;
    if (!putEntry(z.get(), name, content, true)) return false;
    return closeZip(z, path);
}

// A missing name and a failed delete are both reported as no such entry.
bool removeZipEntry(const QString& path, const QString& name) {
    std::unique_ptr<zip_t, ZipCloser> z(openZip(path, 0));
    if (!z) return false;
    const zip_int64_t idx = zip_name_locate(z.get(), name.toUtf8().constData(), 0);
    if (idx < 0 || zip_delete(z.get(), static_cast<zip_uint64_t>(idx)) != 0) {
        ADD_FAILURE() << "fixture zip " << path.toStdString() << " has no entry " << name.toStdString();
        return false;
    }
    return closeZip(z, path);
}

// A test gets full control of the sheet XML this way. A null sharedStrings leaves out both the
// part and its relationship, while an empty non-null one adds an empty part.
ZipEntries minimalPackage(const QByteArray& sheetBody, const QByteArray& sharedStrings) {
    const QByteArray rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"xl/workbook.xml\"/></Relationships>";
    const QByteArray workbook =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    QByteArray workbookRels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/>";
    if (!sharedStrings.isNull())
        workbookRels +=
            "<Relationship Id=\"rId2\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
            "Target=\"sharedStrings.xml\"/>";
    workbookRels += "</Relationships>";
    const QByteArray sheet =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
        sheetBody + "</worksheet>";
    // Types are given only by extension defaults, with no override for any single part.
    const QByteArray contentTypes =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
    ZipEntries entries{{"[Content_Types].xml", contentTypes},
                       {"_rels/.rels", rels},
                       {"xl/workbook.xml", workbook},
                       {"xl/_rels/workbook.xml.rels", workbookRels},
                       {"xl/worksheets/sheet1.xml", sheet}};
    if (!sharedStrings.isNull()) entries.push_back({"xl/sharedStrings.xml", sharedStrings});
    return entries;
}

}  // namespace testsupport
