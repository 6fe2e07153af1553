#include "workbook/xml_util.h"

#include "workbook/package.h"

#include <expat.h>

#include <QIODevice>

namespace wbook {

namespace {

constexpr char kNamespaceSeparator = '\1';
constexpr int kChunk = 256 * 1024;

struct PassState {
    XmlHandler* handler;
    const char* rootName;
    int depth = 0;
};

const char* localName(const char* name) {
    const char* sep = std::strrchr(name, kNamespaceSeparator);
    return sep ? sep + 1 : name;
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<PassState*>(data);
    if (s->handler->failed()) return;
    const char* local = localName(name);
    if (++s->depth == 1 && std::strcmp(local, s->rootName) != 0) {
        s->handler->fail(QStringLiteral("root element is <%1>, expected <%2>")
                             .arg(QString::fromUtf8(local).left(40), QLatin1String(s->rootName)));
        return;
    }
    s->handler->start(s->depth, local, attrs);
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto* s = static_cast<PassState*>(data);
    if (!s->handler->failed()) s->handler->end(s->depth);
    --s->depth;
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    XmlHandler* h = static_cast<PassState*>(data)->handler;
    if (!h->failed()) h->text(text, length);
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<PassState*>(data)->handler->fail(
        QStringLiteral("document type declarations are not accepted"));
}

}  // namespace

void XmlHandler::fail(const QString& reason) {
    if (failure_.isEmpty()) failure_ = reason;
    if (parser_) XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

bool parsePart(const Package& package, const QString& part, const char* rootName, XmlHandler& handler,
               QString* error) {
    auto dev = package.openPart(part, error);
    if (!dev) return false;

    XML_Parser parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
    if (!parser) {
        *error = QStringLiteral("part %1: out of memory").arg(part);
        return false;
    }
    PassState state{&handler, rootName};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    handler.parser_ = parser;

    bool ok = true;
    for (;;) {
        void* buffer = XML_GetBuffer(parser, kChunk);
        if (!buffer) {
            ok = false;
            break;
        }
        const qint64 n = dev->read(static_cast<char*>(buffer), kChunk);
        if (n < 0) {
            const QString why = Package::partError(dev.get());
            *error =
                QStringLiteral("part %1: %2").arg(part, why.isEmpty() ? QStringLiteral("read failed") : why);
            handler.parser_ = nullptr;
            XML_ParserFree(parser);
            return false;
        }
        if (XML_ParseBuffer(parser, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (n == 0) break;
    }
    if (handler.failed()) {
        *error = QStringLiteral("part %1: %2").arg(part, handler.failure());
    } else if (!ok) {
        *error = QStringLiteral("part %1, line %2: %3")
                     .arg(part)
                     .arg(static_cast<qulonglong>(XML_GetCurrentLineNumber(parser)))
                     .arg(QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(parser))));
    }
    handler.parser_ = nullptr;
    XML_ParserFree(parser);
    return ok && !handler.failed();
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
