/*
 * Opens a zip read-only through libzip and hands out its entries as sequential read-only devices
 * that fail once they inflate past the declared size or the byte limit. Part names are looked up
 * exactly first, then without regard to case. A part's relationships live in a sibling "_rels"
 * part, which an XML handler reads under count and byte bounds, resolving each target against the
 * source part's folder. Until open succeeds, zip_ is null, so every lookup gives -1 or "missing".
 */
#include "workbook/package.h"

#include "workbook/xml_util.h"

#include <zip.h>

#include <QFile>
#include <QUrl>

#include <cstring>

namespace wbook {
namespace {

// The text is copied into the QString before zip_error_fini releases the error that owns it.
QString zipErrorText(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return text;
}

// Streams one inflated entry. Counts what it hands out, so a part that
// inflates beyond the limit stops there whatever its header declared; and one
// that inflates beyond what its header declared stops at once: that is no
// damage a writer makes, only a zip bomb.
class PartDevice : public QIODevice {
public:
    // Takes ownership of file. A declared size of -1 means the header gave none, so only limit
    // applies.
    PartDevice(zip_file_t* file, qint64 limit, qint64 declared)
        : file_(file), limit_(limit), declared_(declared) {}
    ~PartDevice() override {
        close();
        zip_fclose(file_);
    }
    bool isSequential() const override { return true; }
    QString failure() const { return failure_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        // Once a check has failed, every later read fails too, so a reader cannot carry on past
        // the stop.
        if (!failure_.isEmpty()) return -1;
        const zip_int64_t n = zip_fread(file_, data, static_cast<zip_uint64_t>(maxSize));
        if (n < 0) {
            failure_ =
                QStringLiteral("damaged zip entry (%1)").arg(QString::fromUtf8(zip_file_strerror(file_)));
            return -1;
        }
        // The checks run after the read, so the total may overshoot by one read, but that read is
        // refused. With declared 100 and reads of 64: the first gives 64, the second brings the
        // total to 128 and returns -1.
        inflated_ += n;
        if (declared_ >= 0 && inflated_ > declared_) {
            failure_ =
                QStringLiteral("inflates to more than the %1 bytes its header declares").arg(declared_);
            return -1;
        }
        if (inflated_ > limit_) {
            failure_ = QStringLiteral("inflates to more than %1 bytes").arg(limit_);
            return -1;
        }
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    zip_file_t* file_;
    qint64 limit_;
    qint64 declared_;
    qint64 inflated_ = 0;
    QString failure_;
};

// Part names are relative to the package root, without a leading slash.
QString resolveTarget(const QString& sourcePart, const QString& target) {
    // Relative targets start from the source part's folder: "worksheets/s1.xml" from
    // "xl/workbook.xml" gives "xl/worksheets/s1.xml". A target that climbs above the root comes
    // out empty.
    QString t = QUrl::fromPercentEncoding(target.toUtf8());
    if (t.startsWith('/')) return cleanPartName(t);
    const int slash = sourcePart.lastIndexOf('/');
    const QString base = slash < 0 ? QString() : sourcePart.left(slash + 1);
    return cleanPartName(base + t);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". For a name without a slash, lastIndexOf is
// -1, so left(0) is empty and the whole name is kept: "a.xml" gives "_rels/a.xml.rels".
QString relationshipsPartOf(const QString& part) {
    if (part.isEmpty()) return QStringLiteral("_rels/.rels");
    const int slash = part.lastIndexOf('/');
    return part.left(slash + 1) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

}  // namespace

// Because empty segments are skipped, leading and doubled slashes vanish. Each ".." removes the
// segment before it.
QString cleanPartName(const QString& name) {
    QStringList out;
    for (const QString& seg : name.split('/', Qt::SkipEmptyParts)) {
        if (seg == QLatin1String(".")) continue;
        if (seg == QLatin1String("..")) {
            if (out.isEmpty()) return QString();  // above the package root
            out.removeLast();
            continue;
        }
        out << seg;
    }
    return out.join('/');
}

Package::~Package() {
    // zip_discard closes the archive without writing anything back to it.
    if (zip_) zip_discard(zip_);
}

// The limit is kept before the open, and openPart later applies it to every part.
bool Package::open(const QString& path, qint64 maxPartBytes, QString* error) {
    maxPartBytes_ = maxPartBytes;
    int code = 0;
    zip_ = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!zip_) {
        *error = QStringLiteral("cannot open as a zip: %1").arg(zipErrorText(code));
        return false;
    }
    return true;
}

qint64 Package::locate(const QString& name) const {
    if (!zip_ || name.isEmpty()) return -1;
    const QByteArray n = name.toUtf8();
    // Returns the libzip index, or -1 when neither lookup finds the name.
    zip_int64_t idx = zip_name_locate(zip_, n.constData(), 0);
    // Part names compare without regard to case.
    if (idx < 0) idx = zip_name_locate(zip_, n.constData(), ZIP_FL_NOCASE);
    return idx;
}

bool Package::hasPart(const QString& name) const {
    return locate(name) >= 0;
}

qint64 Package::declaredSize(const QString& name) const {
    const qint64 idx = locate(name);
    zip_stat_t st;
    zip_stat_init(&st);
    // -1 when the part is missing, its stat fails, the stat carries no size, or the size does not
    // fit in a qint64.
    if (idx < 0 || zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE) || st.size > static_cast<zip_uint64_t>(INT64_MAX))
        return -1;
    return static_cast<qint64>(st.size);
}

std::unique_ptr<QIODevice> Package::openPart(const QString& name, QString* error) const {
    const qint64 idx = locate(name);
    if (idx < 0) {
        *error = QStringLiteral("part %1 is missing").arg(name);
        return nullptr;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    const bool declares =
        zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    // A part that declares too much is refused before any inflating. One with no declared size is
    // held to the limit by the device as it reads.
    if (declares && st.size > static_cast<zip_uint64_t>(maxPartBytes_)) {
        *error = QStringLiteral("part %1 declares %2 bytes, more than the limit of %3")
                     .arg(name)
                     .arg(static_cast<qulonglong>(st.size))
                     .arg(maxPartBytes_);
        return nullptr;
    }
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0);
    if (!f) {
        *error =
            QStringLiteral("part %1 cannot be opened: %2").arg(name, QString::fromUtf8(zip_strerror(zip_)));
        return nullptr;
    }
    std::unique_ptr<QIODevice> dev(
        new PartDevice(f, maxPartBytes_, declares ? static_cast<qint64>(st.size) : -1));
    // Unbuffered makes each read go straight to readData, so its count matches the bytes handed
    // out.
    dev->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return dev;
}

QString Package::partError(const QIODevice* device) {
    // Any device not made by openPart gives an empty string.
    const auto* p = dynamic_cast<const PartDevice*>(device);
    return p ? p->failure() : QString();
}

namespace {

// <Relationships><Relationship Id Type Target [TargetMode]/>...
class RelationshipsReader : public XmlHandler {
public:
    RelationshipsReader(const QString& part, const Package::RelationshipBounds& bounds,
                        QVector<Relationship>* out)
        : part_(part), bounds_(bounds), out_(out) {}
    void start(int depth, const char* name, const char** attrs) override {
        // Depth 2 is a child of the Relationships root; deeper or other elements are ignored.
        if (depth != 2 || !nameIs(name, "Relationship")) return;
        // The count rises before the External check, so external entries use up the bound as well.
        if (++count_ > bounds_.maxCount)
            return fail(QStringLiteral("more than %1 relationships, the bound on relationships")
                            .arg(bounds_.maxCount));
        const char* mode = attribute(attrs, "TargetMode");
        if (mode && nameIs(mode, "External")) return;  // not kept
        const char* id = attribute(attrs, "Id");
        const char* type = attribute(attrs, "Type");
        const char* target = attribute(attrs, "Target");
        // Missing attributes count as zero bytes and become empty strings.
        const auto length = [](const char* v) { return v ? static_cast<qint64>(std::strlen(v)) : 0; };
        if (length(target) > bounds_.maxTargetBytes)
            return fail(QStringLiteral("a relationship target of more than %1 bytes, the bound on "
                                       "relationship target bytes")
                            .arg(bounds_.maxTargetBytes));
        // The target is counted as written, before it is resolved.
        listBytes_ += length(id) + length(type) + length(target);
        if (listBytes_ > bounds_.maxListBytes)
            return fail(QStringLiteral("more than %1 bytes of relationship ids, types and targets, the "
                                       "bound on list bytes")
                            .arg(bounds_.maxListBytes));
        Relationship r;
        r.id = QString::fromUtf8(id);
        r.type = QString::fromUtf8(type);
        r.target = resolveTarget(part_, QString::fromUtf8(target));
        out_->push_back(r);
    }

private:
    const QString& part_;
    const Package::RelationshipBounds& bounds_;
    qint64 count_ = 0;  // external ones too: each costs the parse as much
    qint64 listBytes_ = 0;
    QVector<Relationship>* out_;
};

}  // namespace

bool Package::relationships(const QString& part, const RelationshipBounds& bounds, QVector<Relationship>* out,
                            QString* error) const {
    // Cleared first, so a part with no relationships part gives an empty list and true.
    out->clear();
    const QString relsName = relationshipsPartOf(part);
    if (!hasPart(relsName)) return true;
    RelationshipsReader reader(part, bounds, out);
    return parsePart(*this, relsName, "Relationships", reader, error);
}

bool relationshipIs(const Relationship& rel, const char* typeName) {
    const int slash = rel.type.lastIndexOf('/');
    // With no slash, lastIndexOf gives -1 and the whole type is compared;
    // ".../relationships/worksheet" matches "worksheet".
    return rel.type.midRef(slash + 1) == QLatin1String(typeName);
}

}  // namespace wbook
