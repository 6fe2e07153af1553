// The XML layer of the part readers: one expat pass over a part as it
// inflates, handing each element to a handler with its depth and local name.
#ifndef WORKBOOK_XML_UTIL_H
#define WORKBOOK_XML_UTIL_H

#include <QString>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace wbook {

class Package;

// Receives the elements of one part. Names are local names: the namespace is
// dropped, as every part of a workbook keeps its elements in one namespace
// whatever prefix a writer chose.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    // depth is 1 for the root element. attrs: name/value pairs, null ended;
    // a namespaced attribute's name is "namespace\1local".
    virtual void start(int depth, const char* name, const char** attrs) = 0;
    virtual void end(int /*depth*/) {}
    virtual void text(const char* /*data*/, int /*length*/) {}

    // Ends the pass with a failure; the part's error names this reason.
    void fail(const QString& reason);
    bool failed() const { return !failure_.isEmpty(); }
    const QString& failure() const { return failure_; }

private:
    friend bool parseBytes(const QString&, const std::string_view*, int, const char*, XmlHandler&, QString*);
    friend bool parsePart(const Package&, const QString&, const char*, XmlHandler&, QString*);
    void* parser_ = nullptr;
    QString failure_;
};

// Streams the part through expat into handler. The root element must be
// rootName. Document type declarations are refused: no workbook part has one,
// and entity expansion is the classic way to make a small file take all
// memory. False with *error naming the part and the cause.
bool parsePart(const Package& package, const QString& part, const char* rootName, XmlHandler& handler,
               QString* error);

// parsePart over a part already inflated into memory, given as pieces read
// end to end: the same settings, the same messages.
bool parseBytes(const QString& part, const std::string_view* pieces, int count, const char* rootName,
                XmlHandler& handler, QString* error);

// name == expected. Inline, as it runs for every element and attribute of a
// sheet, and names are short.
inline bool nameIs(const char* name, const char* expected) {
    for (; *expected; ++name, ++expected)
        if (*name != *expected) return false;  // a shorter name stops at its end
    return *name == 0;
}

// The value of an unqualified attribute, or of a namespaced one when
// namespaced is true; null when absent.
inline const char* attribute(const char** attrs, const char* name, bool namespaced = false) {
    for (; *attrs; attrs += 2) {
        const char* n = attrs[0];
        if (!namespaced) {
            // An unqualified name never holds the separator, so it is the whole name.
            if (nameIs(n, name)) return attrs[1];
            continue;
        }
        const char* sep = std::strrchr(n, '\1');
        if (sep && nameIs(sep + 1, name)) return attrs[1];
    }
    return nullptr;
}

// Undoes the _xHHHH_ escapes that workbook writers use for characters XML
// cannot carry ("_x000D_" is a carriage return, "_x005F_" a literal "_").
QString decodeEscapes(const QString& text);

}  // namespace wbook

#endif
