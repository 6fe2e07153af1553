#include "workbook/xml_util.h"

#include "workbook/package.h"

namespace wbook {

bool enterRoot(QXmlStreamReader& xml, const char* rootName) {
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType t = xml.readNext();
        if (t == QXmlStreamReader::DTD) {
            xml.raiseError(QStringLiteral("document type declarations are not accepted"));
            return false;
        }
        if (t == QXmlStreamReader::StartElement) {
            if (xml.name() == QLatin1String(rootName)) return true;
            xml.raiseError(QStringLiteral("root element is <%1>, expected <%2>")
                               .arg(xml.name().toString(), QLatin1String(rootName)));
            return false;
        }
    }
    if (!xml.hasError()) xml.raiseError(QStringLiteral("no root element"));
    return false;
}

bool finishXml(const QXmlStreamReader& xml, const QIODevice* device, const QString& part, QString* error) {
    const QString streamFailure = Package::partError(device);
    if (!streamFailure.isEmpty()) {
        *error = QStringLiteral("part %1: %2").arg(part, streamFailure);
        return false;
    }
    if (xml.hasError()) {
        *error =
            QStringLiteral("part %1, line %2: %3").arg(part).arg(xml.lineNumber()).arg(xml.errorString());
        return false;
    }
    return true;
}

QString readStringItem(QXmlStreamReader& xml) {
    QString text;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("t")) {
            text += xml.readElementText();
        } else if (xml.name() == QLatin1String("r")) {
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("t"))
                    text += xml.readElementText();
                else
                    xml.skipCurrentElement();
            }
        } else {
            xml.skipCurrentElement();
        }
    }
    return decodeEscapes(text);
}

namespace {

int hexDigit(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

}  // namespace

QString decodeEscapes(const QString& text) {
    if (!text.contains(QLatin1String("_x"))) return text;
    QString out;
    out.reserve(text.size());
    const int n = text.size();
    int i = 0;
    while (i < n) {
        if (i + 6 < n && text[i] == '_' && text[i + 1] == 'x' && text[i + 6] == '_') {
            int code = 0;
            bool hex = true;
            for (int k = 2; k < 6 && hex; ++k) {
                const int d = hexDigit(text[i + k]);
                hex = d >= 0;
                code = code * 16 + d;
            }
            if (hex) {
                out += QChar(static_cast<ushort>(code));
                i += 7;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace wbook
