// Small helpers shared by the part readers.
#ifndef WORKBOOK_XML_UTIL_H
#define WORKBOOK_XML_UTIL_H

#include <QIODevice>
#include <QString>
#include <QXmlStreamReader>

namespace wbook {

// Advances to the root element and checks its local name. Document type
// declarations are refused: no workbook part has one, and entity expansion
// is the classic way to make a small file take all memory.
bool enterRoot(QXmlStreamReader& xml, const char* rootName);

// After a part has been read: true when neither the stream nor the XML
// failed, else false with *error naming the part and the cause.
bool finishXml(const QXmlStreamReader& xml, const QIODevice* device, const QString& part, QString* error);

// Text of the current element with every child element's text left out
// except <t>, which is how rich-text runs and phonetic runs differ: call it
// on <si> or <is>; <rPh> (phonetic hints) is skipped.
QString readStringItem(QXmlStreamReader& xml);

// Undoes the _xHHHH_ escapes that workbook writers use for characters XML
// cannot carry ("_x000D_" is a carriage return, "_x005F_" a literal "_").
QString decodeEscapes(const QString& text);

}  // namespace wbook

#endif
