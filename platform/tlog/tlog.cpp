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
// kBatchWindow. At most kCapacity bytes wait per logger: beyond that callers
// wait for the writer, so no line is ever dropped by the library and a crash
// loses at most what waits plus the batch being written. Init, rotation,
// Flush and normal exit write out everything logged before them. After the
// writer has been stopped at exit, and in a forked child, callers write
// their lines themselves.
//
// A file that cannot be opened or written (no directory, no permission, a
// full disk) does not lose lines silently: they go to standard error, the
// file is tried again at most once a second, and once it takes lines again
// one ERR line in it says how many went to standard error meanwhile.
//
// A file deleted, renamed or replaced under a running process ("rm -rf log/*")
// would take every later line with it. So the writer looks at the open file
// after each write: once it is deleted, the name is opened again (the
// directories made anew if they are gone), and the lines of that write go
// into the new file too, after an ERR line saying so - nothing logged after
// the deletion is lost. A file renamed away keeps what went into it; at most
// once a second, while lines go in, the writer checks that the name still
// leads to the open file, and if not opens the name, the new file's first
// line counting the lines that went to the old one since its last check.
// Nothing is looked at between lines, so a logger nobody uses any more does
// not make again a directory removed after its last line; and only the
// running writer looks: once exit has begun, and in a forked child, lines go
// to the file as it is.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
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
// Pending bytes per logger beyond which callers wait for the writer. It bounds
// what a crash can take: what waits here plus the batch being written, a few
// milliseconds of the writer's work (the README states the measured figure).
// At the heaviest logging (two lines per frame at 128k frames/s, about
// 25 MB/s) it still covers some 40 ms of a disk that stalls the writer.
constexpr size_t kCapacity = 1024 * 1024;
// How often a file that could not be opened or written is tried again.
constexpr auto kRetryInterval = std::chrono::seconds(1);
// How often the open file is checked against its name while lines go in.
constexpr auto kCheckInterval = std::chrono::seconds(1);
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
    // While the file cannot be opened or written: when to try again, and how
    // many lines went to standard error instead.
    Clock::time_point retryAt = Clock::time_point::min();
    uint64_t lost = 0;
    // Whether the name still leads to the open file: when to check next, and
    // how many lines went into the file since the last check.
    Clock::time_point checkAt = Clock::time_point::min();
    uint64_t sinceCheck = 0;
    // Files found renamed or deleted, not yet reported in the new one: the
    // lines that went into the renamed file since its last check, and the
    // lines of the deleted file's last write, written again in the new one.
    bool renamed = false;
    uint64_t renamedLines = 0;
    bool deleted = false;
    uint64_t repeatedLines = 0;
};

struct Library {
    std::mutex mutex;
    std::condition_variable work;      // the writer waits for lines
    std::condition_variable progress;  // callers wait for space or for their lines to be written
    std::unordered_map<const CTLog*, std::unique_ptr<Sink>> sinks;  // never shrinks
    std::thread* writer = nullptr;
    std::mutex forking;  // one fork at a time passes the hooks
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

// Makes the directories above the file `path` names. 0 when they exist.
int makeParentDirs(const std::string& path) {
    std::string dir(path);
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

void writeFd(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Caller holds sink.io. With `mayWait` false a pipe that nobody reads yet is
// not waited for: then it fails with errno ENXIO.
bool openFile(Sink& s, bool mayWait = true) {
    if (makeParentDirs(s.name) != 0) return false;
    s.fd = open(currentFileName(s.name).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (mayWait ? 0 : O_NONBLOCK), 0644);
    if (s.fd < 0) return false;
    if (!mayWait) fcntl(s.fd, F_SETFL, O_APPEND);
    struct stat st;
    s.size = fstat(s.fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    // A process killed in the middle of a write can leave a line cut short:
    // end it, so that the next line starts whole.
    if (s.size > 0 && S_ISREG(st.st_mode)) {
        char last = '\n';
        const int in = open(currentFileName(s.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (in >= 0) {
            if (pread(in, &last, 1, s.size - 1) == 1 && last != '\n' && write(s.fd, "\n", 1) == 1) ++s.size;
            close(in);
        }
    }
    s.retryAt = Clock::time_point::min();
    s.checkAt = Clock::now() + kCheckInterval;
    s.sinceCheck = 0;
    return true;
}

// Caller holds sink.io. Opens the file unless it failed less than
// kRetryInterval ago.
bool reopenFile(Sink& s) {
    if (s.fd >= 0) return true;
    const auto now = Clock::now();
    if (now < s.retryAt) return false;
    if (openFile(s)) return true;
    s.retryAt = now + kRetryInterval;
    return false;
}

// Caller holds sink.io. The file is closed and its name opened again (or
// tried again later, as any file that cannot be opened).
void openAgain(Sink& s) {
    closeFile(s);
    s.size = 0;
    if (!openFile(s)) s.retryAt = Clock::now() + kRetryInterval;
}

// Caller holds sink.io. Whether the open file was deleted: only regular
// files, as a pipe whose name went stays with its reader.
bool fileDeleted(const Sink& s) {
    struct stat held;
    return fstat(s.fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 0;
}

// Caller holds sink.io. At most once a second: whether the name still leads
// to the open file. If the file was renamed away or another put in its
// place, the name is opened again.
void checkName(Sink& s) {
    if (s.fd < 0) return;
    const auto now = Clock::now();
    if (now < s.checkAt) return;
    s.checkAt = now + kCheckInterval;
    const uint64_t since = s.sinceCheck;
    s.sinceCheck = 0;
    struct stat held, named;
    if (fstat(s.fd, &held) != 0 || !S_ISREG(held.st_mode)) return;
    if (held.st_nlink == 0) {
        // Deleted after its last write, which was looked at: nothing went with it.
        s.deleted = true;
    } else if (stat(currentFileName(s.name).c_str(), &named) == 0) {
        if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return;
        s.renamed = true;
        s.renamedLines += since;
    } else if (errno == ENOENT || errno == ENOTDIR) {
        s.renamed = true;
        s.renamedLines += since;
    } else {
        return;  // the name cannot be looked at (a directory's permission): keep the file
    }
    openAgain(s);
}

// Caller holds sink.io. Writes as much as the file takes; returns how many
// bytes that was.
size_t writeAll(Sink& s, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(s.fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
        s.size += n;
    }
    return done;
}

// Caller holds sink.io. The file stopped taking bytes (a full disk or the
// like) after `partial` bytes of a line: those are cut off again, so the file
// holds whole lines only, and the file is closed until it is tried again.
void fileFailed(Sink& s, size_t partial) {
    if (partial > 0) {
        const off_t end = lseek(s.fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(partial) && ftruncate(s.fd, end - static_cast<off_t>(partial)) == 0)
            s.size -= static_cast<long>(partial);
    }
    closeFile(s);
    s.retryAt = Clock::now() + kRetryInterval;
}

int formatTime(char* out, size_t cap);

// The notes a new file gets before any line: what went to the file that was
// renamed or deleted, then what went to standard error.
enum class Note { None, Renamed, Deleted, Lost };

Note notePending(const Sink& s) {
    if (s.renamed) return Note::Renamed;
    if (s.deleted) return Note::Deleted;
    if (s.lost > 0) return Note::Lost;
    return Note::None;
}

// The file's name without its directory, for the notes.
std::string shortName(const Sink& s) {
    const auto slash = s.name.rfind('/');
    return currentFileName(slash == std::string::npos ? s.name : s.name.substr(slash + 1));
}

// Writes whole lines, as many as fit into the current file in one write,
// rotating between lines; lines the file does not take go to standard error
// and are counted. With `check` (the running writer) the file is looked at
// against deletion after each write and against its name once a second.
// Caller holds sink.io.
void writeLines(Sink& s, const char* data, const uint32_t* lengths, size_t count, bool check) {
    if (check) checkName(s);
    size_t i = 0;
    while (i < count) {
        if (!reopenFile(s)) {
            size_t bytes = 0;
            for (size_t j = i; j < count; ++j) bytes += lengths[j];
            writeFd(STDERR_FILENO, data, bytes);
            s.lost += count - i;
            return;
        }
        // The first thing the file takes after a failure is how much it missed.
        char note[512];
        const Note pending = notePending(s);
        const bool report = pending != Note::None;
        const char* piece = data;
        size_t bytes = 0;
        size_t lines = 0;
        if (pending == Note::Renamed || pending == Note::Deleted) {
            const std::string name = shortName(s);
            int n = formatTime(note, 64);
            if (pending == Note::Renamed)
                n += snprintf(note + n, sizeof note - static_cast<size_t>(n),
                              " [1] [tlog.cpp:%d][%s] ERR: %s was renamed or replaced while open: the %llu log lines "
                              "written to it since it was last found in place are in the old file, and logging goes "
                              "on here\n",
                              __LINE__, __func__, name.c_str(), static_cast<unsigned long long>(s.renamedLines));
            else
                n += snprintf(note + n, sizeof note - static_cast<size_t>(n),
                              " [1] [tlog.cpp:%d][%s] ERR: %s was deleted while open and is made again: the last "
                              "%llu log lines written to the deleted file follow again, so none logged after the "
                              "deletion is lost\n",
                              __LINE__, __func__, name.c_str(), static_cast<unsigned long long>(s.repeatedLines));
            piece = note;
            bytes = std::min(static_cast<size_t>(n), sizeof note - 1);
            note[bytes - 1] = '\n';
        } else if (pending == Note::Lost) {
            int n = formatTime(note, 64);
            n += snprintf(note + n, sizeof note - static_cast<size_t>(n),
                          " [1] [tlog.cpp:%d][%s] ERR: %llu log lines could not be written to this file and went "
                          "to standard error\n",
                          __LINE__, __func__, static_cast<unsigned long long>(s.lost));
            piece = note;
            bytes = std::min(static_cast<size_t>(n), sizeof note - 1);
        } else {
            // Every line that still fits; a line longer than the limit goes alone.
            long room = s.maxSize - s.size;
            size_t j = i;
            do {
                bytes += lengths[j];
                room -= static_cast<long>(lengths[j]);
                ++j;
            } while (j < count && static_cast<long>(lengths[j]) <= room);
            lines = j - i;
        }
        const size_t first = report ? bytes : lengths[i];
        if (s.size > 0 && s.size + static_cast<long>(first) > s.maxSize) {
            shiftFiles(s);
            continue;
        }
        const size_t done = writeAll(s, piece, bytes);
        if (done == bytes && check && fileDeleted(s)) {
            // Deleted before or during this write: the same piece again, into
            // a file under the name.
            s.deleted = true;
            if (!report) s.repeatedLines += lines;
            openAgain(s);
            continue;
        }
        if (done == bytes) {
            if (pending == Note::Renamed) {
                s.renamed = false;
                s.renamedLines = 0;
            } else if (pending == Note::Deleted) {
                s.deleted = false;
                s.repeatedLines = 0;
            } else if (report) {
                s.lost = 0;
            } else {
                data += bytes;
                i += lines;
                s.sinceCheck += lines;
            }
            continue;
        }
        // The whole lines the file took stay; the rest goes to standard error.
        size_t whole = 0;
        if (!report)
            while (whole + lengths[i] <= done) {
                whole += lengths[i];
                ++i;
                ++s.sinceCheck;
            }
        fileFailed(s, done - whole);
        data += whole;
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
            const bool check = !l.stopping;
            lock.unlock();
            {
                std::lock_guard<std::mutex> io(s.io);
                writeLines(s, data.data(), lengths.data(), count, check);
            }
            // A buffer that grew while the writer was held up goes back to
            // the system instead of staying with the logger for good.
            if (data.capacity() > 2 * kCapacity) {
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
// the lines its parent had pending stay the parent's to write. The hook holds
// the main lock across the fork, so the map of sinks and their settings are
// whole in the child. A sink's io lock may be held by the parent's writer in
// the middle of a write (for as long as the file stalls it), so the fork does
// not wait for it: the child gets fresh io locks instead. What they guard is
// then as the writer left it - at worst a file closed for rotation, which the
// child opens again by name.
void forkPrepare() {
    Library& l = lib();
    l.forking.lock();
    l.mutex.lock();
}

void freezeUtcOffset();

void forkParent() {
    Library& l = lib();
    l.mutex.unlock();
    l.forking.unlock();
}

void forkChild() {
    Library& l = lib();
    l.writer = nullptr;  // the parent's thread: not joinable here, so the object is left alone
    l.running = false;
    l.exited = true;
    for (auto& entry : l.sinks) {
        Sink& s = *entry.second;
        s.pending.clear();
        s.lengths.clear();
        s.written = s.appended;
        // No thread of this process holds it, whatever the parent's did.
        new (&s.io) std::mutex;
    }
    // The parent's waiters are not in this process: nobody waits on these.
    new (&l.work) std::condition_variable;
    new (&l.progress) std::condition_variable;
    freezeUtcOffset();
    l.mutex.unlock();
    l.forking.unlock();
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
    writeLines(s, line, &length, 1, false);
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
        writeFd(STDERR_FILENO, line, static_cast<size_t>(len));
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

// Local time without the C library's time-zone lock, which a thread of the
// parent may hold at a fork: the offset from UTC is looked up at most once a
// second (by one thread) and the date computed from it. A forked child keeps
// the offset it had at the fork and never looks it up again.
std::atomic<long> g_utcOffset{0};
std::atomic<long long> g_offsetSecond{LLONG_MIN};
std::atomic<bool> g_offsetFrozen{false};

void lookUpUtcOffset(time_t second) {
    struct tm tmv;
    if (localtime_r(&second, &tmv) != nullptr) g_utcOffset.store(tmv.tm_gmtoff, std::memory_order_relaxed);
}

const bool g_offsetKnown = (lookUpUtcOffset(time(nullptr)), true);

void freezeUtcOffset() { g_offsetFrozen.store(true, std::memory_order_relaxed); }

long utcOffsetAt(time_t second) {
    if (!g_offsetFrozen.load(std::memory_order_relaxed)) {
        long long seen = g_offsetSecond.load(std::memory_order_relaxed);
        if (seen != second && g_offsetSecond.compare_exchange_strong(seen, second, std::memory_order_relaxed))
            lookUpUtcOffset(second);
    }
    return g_utcOffset.load(std::memory_order_relaxed);
}

// "2026-12-12 18:07:08" for seconds since 1970 in local time.
void formatDate(long long local, char* out, size_t cap) {
    long long days = local / 86400;
    long long rest = local % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian, eras of 400 years).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    snprintf(out, cap, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", year, month, day, rest / 3600, rest / 60 % 60,
             rest % 60);
}

// "2026-12-12 18:07:08.123"; the date part is formatted once a second per thread.
int formatTime(char* out, size_t cap) {
    (void)g_offsetKnown;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const long long local = static_cast<long long>(tv.tv_sec) + utcOffsetAt(tv.tv_sec);
    thread_local long long cachedSecond = LLONG_MIN;
    thread_local char cachedDate[128];
    if (local != cachedSecond) {
        formatDate(local, cachedDate, sizeof cachedDate);
        cachedSecond = local;
    }
    return snprintf(out, cap, "%s.%03ld", cachedDate, static_cast<long>(tv.tv_usec / 1000));
}

}  // namespace

int CTLog::MakeDir(const char* path) { return makeParentDirs(path ? path : ""); }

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
    s->size = 0;
    s->retryAt = Clock::time_point::min();
    m_sLogName = logName ? logName : "";
    // Log sites read the level without a lock: write it only when it changes.
    if (m_iLevel != level) m_iLevel = level;
    m_iMaxLogSize = maxSize > 0 ? maxSize : 10485760;
    m_iMaxLogNum = maxNum > 0 ? maxNum : 1;
    s->name = m_sLogName;
    s->maxSize = m_iMaxLogSize;
    s->maxNum = m_iMaxLogNum;
    if (m_sLogName.empty()) {
        m_isReady = 0;
        s->ready = false;
        return -1;
    }
    // The logger has its file from now on, also when it cannot be opened yet:
    // then its lines go to standard error until a later try opens it, and the
    // caller learns of it from the result.
    m_isReady = 1;
    s->ready = true;
    int result = 0;
    if (!openFile(*s, false)) {
        if (errno == ENXIO) {
            // A pipe nobody reads yet: the writer opens it and waits for a reader.
        } else {
            s->retryAt = Clock::now() + kRetryInterval;
            result = -1;
        }
    }
    startWriterLocked();
    return result;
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
