#include "workbook/xml_util.h"

#include "workbook/package.h"

#include "com/ThreadStart.h"

#include <expat.h>

#include <QIODevice>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace wbook {

namespace {

constexpr char kNamespaceSeparator = '\1';
constexpr int kChunk = 64 * 1024;
// Chunks a part may inflate ahead of its parse: bounds what a part that will
// be refused can make us hold.
constexpr int kAhead = 8;

// Hands a part's inflated bytes to the parse one chunk at a time, in order.
// A part of more than one chunk inflates on a thread of its own, a few chunks
// ahead, so that reading it costs the longer of inflating and parsing rather
// than their sum; a part of one chunk, or any part when no thread can be
// started for the package, is read on the caller's thread.
class ChunkSource {
public:
    ChunkSource(QIODevice* device, qint64 declaredSize, const Package& package) : device_(device) {
        if ((declaredSize < 0 || declaredSize > kChunk) && !package.threadsRefused()) {
            for (auto& b : buffers_) b.reset(new char[kChunk]);
            threaded_ = common::startThread(thread_, "wbook-inflate", [this] { inflate(); });
            if (!threaded_) package.refuseThreads();
        }
        if (!threaded_) buffers_[0].reset(new char[kChunk]);
    }
    ~ChunkSource() { finish(); }
    ChunkSource(const ChunkSource&) = delete;
    ChunkSource& operator=(const ChunkSource&) = delete;

    // The next chunk: its length, 0 at the end of the part, -1 when the part
    // could not be read (the device says why once finish() returned). The
    // chunk before is released.
    qint64 next(const char** data) {
        if (!threaded_) {
            *data = buffers_[0].get();
            return device_->read(buffers_[0].get(), kChunk);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (handed_ > released_) {
            ++released_;
            // A full ring waits for half of it to be free: one wake for
            // several chunks. Woken outside the lock, so the inflating
            // thread does not wake only to wait for it.
            if (inflaterWaits_ && produced_ - released_ <= kAhead / 2) {
                lock.unlock();
                space_.notify_one();
                lock.lock();
            }
        }
        filled_.wait(lock, [&] { return produced_ > handed_; });
        const int slot = static_cast<int>(handed_ % kAhead);
        *data = buffers_[slot].get();
        const qint64 n = lengths_[slot];
        // After the end nothing more is produced: hand the end again.
        if (n > 0) ++handed_;
        return n;
    }

    // Stops the inflating thread, which then touches the device no more.
    // Called once the parse ends, whether it read the part through or not.
    void finish() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        space_.notify_one();
        thread_.join();
    }

private:
    void inflate() {
        for (qint64 seq = 0;; ++seq) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!stop_ && seq - released_ >= kAhead) {
                    inflaterWaits_ = true;
                    space_.wait(lock, [&] { return stop_ || seq - released_ <= kAhead / 2; });
                    inflaterWaits_ = false;
                }
                if (stop_) return;
            }
            const int slot = static_cast<int>(seq % kAhead);
            qint64 n = -1;
            try {
                n = device_->read(buffers_[slot].get(), kChunk);
            } catch (const std::bad_alloc&) {
                // The part is not read: the parse ends there, as on damage.
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lengths_[slot] = n;
                ++produced_;
            }
            filled_.notify_one();
            if (n <= 0) return;
        }
    }

    QIODevice* device_;
    std::unique_ptr<char[]> buffers_[kAhead];
    bool threaded_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable space_;   // the inflating thread waits for a free chunk
    std::condition_variable filled_;  // the parse waits for an inflated one
    qint64 lengths_[kAhead] = {};
    qint64 produced_ = 0;  // chunks inflated, the end or a failure included
    qint64 handed_ = 0;    // chunks handed to the parse
    qint64 released_ = 0;  // chunks the parse is done with
    bool stop_ = false;
    bool inflaterWaits_ = false;  // for free chunks
};

struct PassState {
    XmlHandler* handler;
    const char* rootName;
    int depth = 0;
};

const char* localName(const char* name) {
    const char* sep = std::strrchr(name, kNamespaceSeparator);
    return sep ? sep + 1 : name;
}

// Memory a handler cannot get ends its pass like any other failure: nothing
// may unwind through expat, which would be left halfway through a call.
void outOfMemory(XmlHandler* handler) {
    handler->fail(QStringLiteral("out of memory"));
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<PassState*>(data);
    if (s->handler->failed()) return;
    const char* local = localName(name);
    try {
        if (++s->depth == 1 && std::strcmp(local, s->rootName) != 0) {
            s->handler->fail(QStringLiteral("root element is <%1>, expected <%2>")
                                 .arg(QString::fromUtf8(local).left(40), QLatin1String(s->rootName)));
            return;
        }
        s->handler->start(s->depth, local, attrs);
    } catch (const std::bad_alloc&) {
        outOfMemory(s->handler);
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto* s = static_cast<PassState*>(data);
    try {
        if (!s->handler->failed()) s->handler->end(s->depth);
    } catch (const std::bad_alloc&) {
        outOfMemory(s->handler);
    }
    --s->depth;
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    XmlHandler* h = static_cast<PassState*>(data)->handler;
    try {
        if (!h->failed()) h->text(text, length);
    } catch (const std::bad_alloc&) {
        outOfMemory(h);
    }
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

namespace {

// One expat parser set up as every part is read; freed with the pass.
class Pass {
public:
    Pass(XmlHandler& handler, const char* rootName, XML_Parser* parser) : state_{&handler, rootName} {
        parser_ = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
        *parser = parser_;
        if (!parser_) return;
        XML_SetUserData(parser_, &state_);
        XML_SetElementHandler(parser_, onStart, onEnd);
        XML_SetCharacterDataHandler(parser_, onText);
        XML_SetStartDoctypeDeclHandler(parser_, onDoctype);
    }
    ~Pass() {
        if (parser_) XML_ParserFree(parser_);
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // The part's error once the parse stopped: true when there is none.
    bool outcome(const QString& part, bool parsed, QString* error) const {
        XmlHandler& handler = *state_.handler;
        if (handler.failed()) {
            *error = QStringLiteral("part %1: %2").arg(part, handler.failure());
        } else if (!parsed) {
            *error = QStringLiteral("part %1, line %2: %3")
                         .arg(part)
                         .arg(static_cast<qulonglong>(XML_GetCurrentLineNumber(parser_)))
                         .arg(QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(parser_))));
        }
        return parsed && !handler.failed();
    }

private:
    PassState state_;
    XML_Parser parser_ = nullptr;
};

}  // namespace

bool parsePart(const Package& package, const QString& part, const char* rootName, XmlHandler& handler,
               QString* error) {
    auto dev = package.openPart(part, error);
    if (!dev) return false;

    XML_Parser parser = nullptr;
    Pass pass(handler, rootName, &parser);
    if (!parser) {
        *error = QStringLiteral("part %1: out of memory").arg(part);
        return false;
    }
    handler.parser_ = parser;

    bool ok = true;
    ChunkSource source(dev.get(), package.declaredSize(part), package);
    for (;;) {
        const char* data = nullptr;
        const qint64 n = source.next(&data);
        if (n < 0) {
            source.finish();
            const QString why = Package::partError(dev.get());
            *error =
                QStringLiteral("part %1: %2").arg(part, why.isEmpty() ? QStringLiteral("read failed") : why);
            handler.parser_ = nullptr;
            return false;
        }
        if (XML_Parse(parser, data, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (n == 0) break;
    }
    // The parse may have stopped halfway through the part (malformed, or a
    // bound of the handler): the inflating thread ends here.
    source.finish();
    handler.parser_ = nullptr;
    return pass.outcome(part, ok, error);
}

bool parseBytes(const QString& part, const std::string_view* pieces, int count, const char* rootName,
                XmlHandler& handler, QString* error) {
    XML_Parser parser = nullptr;
    Pass pass(handler, rootName, &parser);
    if (!parser) {
        *error = QStringLiteral("part %1: out of memory").arg(part);
        return false;
    }
    handler.parser_ = parser;
    bool ok = true;
    // Fed as the inflating device hands a part over: the parse sees the same
    // calls whichever way the part came.
    for (int i = 0; i < count && ok; ++i) {
        for (std::string_view rest = pieces[i]; !rest.empty() && ok;) {
            const size_t n = std::min(rest.size(), static_cast<size_t>(kChunk));
            ok = XML_Parse(parser, rest.data(), static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
            rest.remove_prefix(n);
        }
    }
    if (ok) ok = XML_Parse(parser, "", 0, XML_TRUE) == XML_STATUS_OK;
    handler.parser_ = nullptr;
    return pass.outcome(part, ok, error);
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
