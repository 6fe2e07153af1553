// The zip package under a workbook: parts read as streams, and the
// relationships that lead from one part to another.
#ifndef WORKBOOK_PACKAGE_H
#define WORKBOOK_PACKAGE_H

#include <QIODevice>
#include <QString>
#include <QVector>

#include <memory>

struct zip;
struct zip_file;

namespace wbook {

struct Relationship {
    QString id;
    QString type;    // full type URI
    QString target;  // part name inside the package, already resolved
};

class Package {
public:
    Package() = default;
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // False with *error set when the file is missing or not a zip.
    bool open(const QString& path, qint64 maxPartBytes, QString* error);

    bool hasPart(const QString& name) const;
    // The inflated size the zip declares for a part, or -1. A part never
    // inflates past it (openPart's device stops there).
    qint64 declaredSize(const QString& name) const;
    // A sequential device over the inflated part; it fails (read() -1, and
    // partError() says why) on a damaged entry or past the size limit.
    // Null with *error set when the part is missing or cannot be opened.
    std::unique_ptr<QIODevice> openPart(const QString& name, QString* error) const;

    // What one part's relationships may hold.
    struct RelationshipBounds {
        qint64 maxCount;        // relationships, external ones too
        qint64 maxTargetBytes;  // bytes of one target, as the part writes it
        qint64 maxListBytes;    // bytes of the ids, types and targets kept
    };
    // Relationships of a part ("" for the package itself). A missing
    // relationships part gives an empty list; malformed XML, or a list past
    // one of the bounds, gives false.
    bool relationships(const QString& part, const RelationshipBounds& bounds, QVector<Relationship>* out,
                       QString* error) const;

    // Threads for reading this package: once one could not be started (its
    // ERR line written), the rest of the load runs on the caller's thread,
    // with no further attempt and no further line.
    bool threadsRefused() const { return threadsRefused_; }
    void refuseThreads() const { threadsRefused_ = true; }

    // Why a device from openPart stopped early; empty when it did not.
    static QString partError(const QIODevice* device);

private:
    qint64 locate(const QString& name) const;

    struct zip* zip_ = nullptr;
    qint64 maxPartBytes_ = 0;
    mutable bool threadsRefused_ = false;  // by the loading thread only
};

// Type URIs end in a fixed name whatever the namespace edition
// (".../relationships/worksheet"): compare only that name.
bool relationshipIs(const Relationship& rel, const char* typeName);

// "xl/./worksheets/../sheet.xml" -> "xl/sheet.xml"; empty when the name
// climbs above the package root.
QString cleanPartName(const QString& name);

}  // namespace wbook

#endif
