// Our logging library. The logger object's layout is fixed by com/tlog.h, so
// the state that does not fit there (the open file, its size, the pending
// lines) lives here, keyed by the logger's address.
//
// Files: "<base>.log" is the one being written; at the size limit it becomes
// "<base>.log.1", the older ones move up by one, and at most m_iMaxLogNum files
// remain. Before Init, lines go to standard error.
//
// Writing is asynchronous: a caller formats its line on its own thread and
// takes the library's lock only to append the bytes to its logger's pending
// buffer. One writer thread of the library takes whole buffers and writes
// them in large writes, rotating between lines. An ERR line wakes the writer
// at once and its caller waits until it is written; MSG lines wait at most
// kBatchWindow, which is also what a crash may lose. A full buffer makes the
// caller wait for the writer: no line is ever dropped by the library. Init, rotation, Flush and normal exit write out
// everything logged before them. After the writer has been stopped at exit,
// and in a forked child, callers write their lines themselves.
#include "com/tlog.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace common_util {
namespace {

using Clock = std::chrono::steady_clock;

// How long a MSG line may wait for the writer, and so what a crash may lose.
constexpr auto kBatchWindow = std::chrono::milliseconds(5);
// Pending bytes that wake the writer before the window ends.
constexpr size_t kHighWater = 256 * 1024;
// Pending bytes per logger beyond which callers wait for the writer: about a
// second of the heaviest logging (two lines per frame at 128k frames/s), so a
// disk that stalls the writer for a while does not stall the callers.
constexpr size_t kCapacity = 32 * 1024 * 1024;
// Longest message text; longer ones are cut.
constexpr int kMaxText = 4095;

// One logger's file and pending lines.
struct Sink {
    // Guarded by Library::mutex.
    bool ready = false;              // Init succeeded: lines go to the file
    std::vector<char> pending;       // whole lines, oldest first
    std::vector<uint32_t> lengths;   // the length of each pending line
    uint64_t appended = 0;           // lines appended since the sink was made
    uint64_t written = 0;            // of those, lines the writer has handled
    bool urgent = false;             // an ERR line, a flush or a full buffer waits
    Clock::time_point firstPending;  // when the oldest pending line came

    // The settings are changed only while holding both io and
    // Library::mutex, so either lock is enough to read them.
    std::mutex io;
    std::string name;
    long maxSize = 10485760;
    int maxNum = 10;
    // The open file: guarded by io alone.
    int fd = -1;
    long size = 0;
    bool failed = false;  // the file could not be opened; lines are dropped, never block
};

struct Library {
    std::mutex mutex;
    std::condition_variable work;      // the writer waits for lines
    std::condition_variable progress;  // callers wait for space or for their lines to be written
    std::unordered_map<const CTLog*, std::unique_ptr<Sink>> sinks;  // never shrinks
    std::thread* writer = nullptr;
    bool running = false;   // the writer takes the lines; otherwise callers write them
    bool stopping = false;  // exit processing asked the writer to drain and end
    bool exited = false;    // the writer has ended at exit and is not started again
};

Library& lib() {
    static Library* l = new Library;  // never destroyed: logging may run during exit
    return *l;
}

std::string currentFileName(const std::string& base) { return base + ".log"; }
std::string rotatedFileName(const std::string& base, int n) { return base + ".log." + std::to_string(n); }

// Caller holds sink.io.
void closeFile(Sink& s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
}

// Caller holds sink.io.
void shiftFiles(Sink& s) {
    closeFile(s);
    // Oldest first, so every rename lands on a free name.
    remove(rotatedFileName(s.name, s.maxNum - 1).c_str());
    for (int n = s.maxNum - 2; n >= 1; --n)
        rename(rotatedFileName(s.name, n).c_str(), rotatedFileName(s.name, n + 1).c_str());
    if (s.maxNum > 1)
        rename(currentFileName(s.name).c_str(), rotatedFileName(s.name, 1).c_str());
    else
        remove(currentFileName(s.name).c_str());
    s.size = 0;
}

bool openFile(Sink& s) {
    s.fd = open(currentFileName(s.name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s.fd < 0) {
        s.failed = true;  // e.g. read-only directory: drop lines rather than retry every call
        return false;
    }
    struct stat st;
    s.size = fstat(s.fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    return true;
}

void writeAll(Sink& s, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(s.fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // disk full or the like: the rest of this chunk is lost, the caller never blocks on it
        }
        data += n;
        len -= static_cast<size_t>(n);
        s.size += n;
    }
}

// Writes whole lines, as many as fit into the current file in one write,
// rotating between lines. Caller holds sink.io.
void writeLines(Sink& s, const char* data, const uint32_t* lengths, size_t count) {
    size_t i = 0;
    while (i < count && !s.failed) {
        if (s.fd < 0 && !openFile(s)) return;
        if (s.size > 0 && s.size + static_cast<long>(lengths[i]) > s.maxSize) {
            shiftFiles(s);
            continue;
        }
        // Every line that still fits; a line longer than the limit goes alone.
        long room = s.maxSize - s.size;
        size_t bytes = 0;
        size_t j = i;
        do {
            bytes += lengths[j];
            room -= static_cast<long>(lengths[j]);
            ++j;
        } while (j < count && static_cast<long>(lengths[j]) <= room);
        writeAll(s, data, bytes);
        data += bytes;
        i = j;
    }
}

// The writer's loop: waits until a logger's lines are due, takes every
// pending buffer whole and writes them outside the lock.
void writerLoop() {
    // Named so that a host counting its own threads can tell the library's
    // writer, which lives until the process exits, from the rest.
    pthread_setname_np(pthread_self(), "tlog-writer");
    Library& l = lib();
    std::vector<char> data;
    std::vector<uint32_t> lengths;
    std::vector<Sink*> dueSinks;
    std::unique_lock<std::mutex> lock(l.mutex);
    for (;;) {
        // Due: something urgent, a large buffer, the window over, or exit.
        bool any = false;
        bool due = l.stopping;
        Clock::time_point deadline = Clock::time_point::max();
        for (auto& entry : l.sinks) {
            Sink& s = *entry.second;
            if (s.lengths.empty()) continue;
            any = true;
            if (s.urgent || s.pending.size() >= kHighWater) due = true;
            if (s.firstPending + kBatchWindow < deadline) deadline = s.firstPending + kBatchWindow;
        }
        if (!any && l.stopping) break;
        if (!any) {
            l.work.wait(lock);
            continue;
        }
        if (!due && Clock::now() < deadline) {
            l.work.wait_until(lock, deadline);
            continue;
        }
        // The map may grow while the lock is let go below: walk a copy.
        dueSinks.clear();
        for (auto& entry : l.sinks)
            if (!entry.second->lengths.empty()) dueSinks.push_back(entry.second.get());
        for (Sink* sink : dueSinks) {
            Sink& s = *sink;
            if (s.lengths.empty()) continue;
            data.clear();
            lengths.clear();
            data.swap(s.pending);
            lengths.swap(s.lengths);
            s.urgent = false;
            const size_t count = lengths.size();
            lock.unlock();
            {
                std::lock_guard<std::mutex> io(s.io);
                writeLines(s, data.data(), lengths.data(), count);
            }
            // A buffer that grew while the writer was held up goes back to
            // the system instead of staying with the logger for good.
            if (data.capacity() > 4 * kHighWater) {
                std::vector<char>().swap(data);
                std::vector<uint32_t>().swap(lengths);
            }
            lock.lock();
            s.written += count;
            l.progress.notify_all();
        }
    }
    l.running = false;
    l.progress.notify_all();
}

// Runs at normal exit: everything logged so far reaches the files; lines
// logged later (other exit handlers, threads still running) are written by
// their callers.
void stopWriter() {
    Library& l = lib();
    std::thread* writer = nullptr;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (l.writer == nullptr) return;
        l.stopping = true;
        l.exited = true;
        writer = l.writer;
        l.writer = nullptr;
        l.work.notify_all();
    }
    writer->join();
    delete writer;
}

// A forked child has no writer thread: its callers write their own lines, and
// the lines its parent had pending stay the parent's to write.
void forkPrepare() { lib().mutex.lock(); }
void forkParent() { lib().mutex.unlock(); }
void forkChild() {
    Library& l = lib();
    l.writer = nullptr;  // the parent's thread: not joinable here, so the object is left alone
    l.running = false;
    l.exited = true;
    for (auto& entry : l.sinks) {
        entry.second->pending.clear();
        entry.second->lengths.clear();
        entry.second->written = entry.second->appended;
    }
    l.mutex.unlock();
}

// Caller holds Library::mutex.
void startWriterLocked() {
    Library& l = lib();
    if (l.running || l.exited) return;
    static std::once_flag hooks;
    std::call_once(hooks, [] {
        atexit(stopWriter);
        pthread_atfork(forkPrepare, forkParent, forkChild);
    });
    try {
        l.writer = new std::thread(writerLoop);
    } catch (const std::exception& e) {  // no thread (a pids limit) or no memory for it
        // Callers then write their own lines, as after exit; a later Init tries again.
        fprintf(stderr, "tlog: thread tlog-writer could not be started (%s): callers write their lines\n",
                e.what());
        return;
    }
    l.running = true;
}

// Caller holds Library::mutex.
Sink& sinkOf(const CTLog* log) {
    std::unique_ptr<Sink>& s = lib().sinks[log];
    if (!s) s = std::make_unique<Sink>();
    return *s;
}

// Waits until every line of `s` appended so far has been written.
void flushLocked(std::unique_lock<std::mutex>& lock, Sink& s) {
    Library& l = lib();
    const uint64_t target = s.appended;
    if (s.written >= target) return;
    s.urgent = true;
    l.work.notify_all();
    l.progress.wait(lock, [&] { return s.written >= target || !l.running; });
}

void writeDirect(Sink& s, const char* line, int len) {
    const uint32_t length = static_cast<uint32_t>(len);
    std::lock_guard<std::mutex> io(s.io);
    writeLines(s, line, &length, 1);
}

// Hands one whole line to the writer; only the copy happens under the lock.
void appendLine(const CTLog* log, const char* line, int len, bool urgent) {
    Library& l = lib();
    std::unique_lock<std::mutex> lock(l.mutex);
    Sink& s = sinkOf(log);
    // The object's own flag: a logger rebuilt at exit over the same address
    // starts again without a file.
    if (!s.ready || !log->m_isReady) {
        lock.unlock();
        fwrite(line, 1, static_cast<size_t>(len), stderr);
        return;
    }
    while (l.running && s.pending.size() + static_cast<size_t>(len) > kCapacity) {
        s.urgent = true;
        l.work.notify_all();
        l.progress.wait(lock);
    }
    if (!l.running) {
        lock.unlock();
        writeDirect(s, line, len);
        return;
    }
    // Wake the writer only when it has to act: the first pending line starts
    // its window, an ERR line or a large buffer ends it.
    const bool first = s.lengths.empty();
    if (first) s.firstPending = Clock::now();
    // A busy logger gets room for twice the high-water mark at once, so that
    // its buffer grows (and is copied under the lock) only when the writer
    // falls behind; a quiet one stays small.
    if (s.pending.size() + static_cast<size_t>(len) > s.pending.capacity() && s.pending.size() >= 16 * 1024 &&
        s.pending.capacity() < 2 * kHighWater) {
        s.pending.reserve(2 * kHighWater);
        s.lengths.reserve(2 * kHighWater / 64);
    }
    if (urgent) s.urgent = true;
    s.pending.insert(s.pending.end(), line, line + len);
    s.lengths.push_back(static_cast<uint32_t>(len));
    ++s.appended;
    if (urgent) {
        // An ERR line is in the file when its call returns, so a reader that
        // saw the failure finds the line, and a crash never takes it.
        const uint64_t mine = s.appended;
        l.work.notify_all();
        l.progress.wait(lock, [&] { return s.written >= mine || !l.running; });
        return;
    }
    const bool wake = first || s.pending.size() >= kHighWater;
    lock.unlock();
    if (wake) l.work.notify_all();
}

// "2026-12-12 18:07:08.123"; the date part is formatted once a second per thread.
int formatTime(char* out, size_t cap) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    thread_local time_t cachedSecond = -1;
    thread_local char cachedDate[32];
    if (tv.tv_sec != cachedSecond) {
        struct tm tmv;
        localtime_r(&tv.tv_sec, &tmv);
        strftime(cachedDate, sizeof cachedDate, "%Y-%m-%d %H:%M:%S", &tmv);
        cachedSecond = tv.tv_sec;
    }
    return snprintf(out, cap, "%s.%03ld", cachedDate, static_cast<long>(tv.tv_usec / 1000));
}

}  // namespace

int CTLog::MakeDir(const char* path) {
    std::string dir(path ? path : "");
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos) return 0;
    dir.resize(slash);
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty() || partial == ".") continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    // Something that is not a directory may already hold the name.
    struct stat st;
    if (!dir.empty() && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return -1;
    return 0;
}

int CTLog::Init(const char* logName, int level, int maxSize, int maxNum) {
    Library& l = lib();
    Sink* s;
    {
        // Lines logged before Init go to the file they were meant for.
        std::unique_lock<std::mutex> lock(l.mutex);
        s = &sinkOf(this);
        flushLocked(lock, *s);
    }
    std::lock_guard<std::mutex> io(s->io);
    std::lock_guard<std::mutex> lock(l.mutex);
    closeFile(*s);
    s->failed = false;
    s->size = 0;
    m_sLogName = logName ? logName : "";
    // Log sites read the level without a lock: write it only when it changes.
    if (m_iLevel != level) m_iLevel = level;
    m_iMaxLogSize = maxSize > 0 ? maxSize : 10485760;
    m_iMaxLogNum = maxNum > 0 ? maxNum : 1;
    s->name = m_sLogName;
    s->maxSize = m_iMaxLogSize;
    s->maxNum = m_iMaxLogNum;
    if (m_sLogName.empty() || MakeDir(m_sLogName.c_str()) != 0) {
        m_isReady = 0;
        s->ready = false;
        return -1;
    }
    m_isReady = 1;
    s->ready = true;
    startWriterLocked();
    return 0;
}

void CTLog::Flush() {
    Library& l = lib();
    std::unique_lock<std::mutex> lock(l.mutex);
    auto it = l.sinks.find(this);
    if (it != l.sinks.end()) flushLocked(lock, *it->second);
}

void CTLog::SetSizeNum(int maxSize, int maxNum) {
    Library& l = lib();
    Sink* s;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        s = &sinkOf(this);
    }
    std::lock_guard<std::mutex> io(s->io);
    std::lock_guard<std::mutex> lock(l.mutex);
    if (maxSize > 0) m_iMaxLogSize = s->maxSize = maxSize;
    if (maxNum > 0) m_iMaxLogNum = s->maxNum = maxNum;
}

int CTLog::SetLevel(int level) {
    const int old = m_iLevel;
    m_iLevel = level;
    return old;
}

void CTLog::SetOnLine(int level) {
    std::lock_guard<std::mutex> lock(lib().mutex);
    m_iOnLineLevel = level;
    if (level > 0 && m_pOnlineLog == nullptr) {
        m_pOnlineLog = new char[max_online_log_len + 1];
        m_pOnlineLog[0] = 0;
        m_dwUsedOnLineSize = 0;
    }
}

int CTLog::GetLevel() { return m_iLevel; }
int CTLog::GetOnlineLevel() { return m_iOnLineLevel; }

const char* CTLog::GetOnLine() { return m_pOnlineLog ? m_pOnlineLog : ""; }

const char* CTLog::GetTime() {
    formatTime(m_szTime, sizeof m_szTime);
    return m_szTime;
}

bool CTLog::IsClosed() {
    Sink* s;
    {
        std::lock_guard<std::mutex> lock(lib().mutex);
        auto it = lib().sinks.find(this);
        if (it == lib().sinks.end()) return true;
        s = it->second.get();
    }
    std::lock_guard<std::mutex> io(s->io);
    return s->fd < 0;
}

void CTLog::ShiftFiles() {
    Library& l = lib();
    Sink* s;
    {
        std::unique_lock<std::mutex> lock(l.mutex);
        s = &sinkOf(this);
        flushLocked(lock, *s);
    }
    std::lock_guard<std::mutex> io(s->io);
    shiftFiles(*s);
}

// Writes one line at once, bypassing the writer (which then is not running).
void CTLog::Log2File(const char* line, int len) {
    Sink* s;
    {
        std::lock_guard<std::mutex> lock(lib().mutex);
        s = &sinkOf(this);
    }
    writeDirect(*s, line, len);
}

void CTLog::LogMsg2File(const char* line, int len) { appendLine(this, line, len, false); }

void CTLog::LogMsgOnline(const char* line, int len) {
    std::lock_guard<std::mutex> lock(lib().mutex);
    if (m_pOnlineLog == nullptr || len >= max_online_log_len) return;
    if (m_dwUsedOnLineSize + len > max_online_log_len) m_dwUsedOnLineSize = 0;  // wrap: keep the newest
    memcpy(m_pOnlineLog + m_dwUsedOnLineSize, line, static_cast<size_t>(len));
    m_dwUsedOnLineSize += len;
    m_pOnlineLog[m_dwUsedOnLineSize] = 0;
}

void CTLog::LogMsg(int level, const char* format, ...) {
    if (format == nullptr) return;
    // "<time> [<level>] <text>\n", formatted on the caller's thread.
    char line[64 + 16 + kMaxText + 2];
    int used = formatTime(line, 64);
    used += snprintf(line + used, 16, " [%d] ", level);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + used, kMaxText + 1, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > kMaxText) n = kMaxText;
    used += n;
    if (n == 0 || line[used - 1] != '\n') line[used++] = '\n';

    appendLine(this, line, used, level <= LOG_PRIORITY_ERR);
    if (__atomic_load_n(&m_isShow, __ATOMIC_RELAXED)) fwrite(line, 1, static_cast<size_t>(used), stdout);
    if (m_iOnLineLevel > 0 && level >= m_iOnLineLevel) LogMsgOnline(line, used);
}

}  // namespace common_util
