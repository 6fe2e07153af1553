// Our logging library. The logger object's layout is fixed by com/tlog.h, so
// the state that does not fit there (the open file, its size, the lock) lives
// here, keyed by the logger's address.
//
// Files: "<base>.log" is the one being written; at the size limit it becomes
// "<base>.log.1", the older ones move up by one, and at most m_iMaxLogNum files
// remain. Before Init, lines go to standard error.
#include "com/tlog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace common_util {
namespace {

struct FileState {
    FILE* file = nullptr;
    long size = 0;
    bool failed = false;  // the file could not be opened; lines are dropped, never block
};

std::mutex& registryMutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: logging may run during exit
    return *m;
}

std::unordered_map<const CTLog*, FileState>& registry() {
    static auto* r = new std::unordered_map<const CTLog*, FileState>;
    return *r;
}

std::string currentFileName(const std::string& base) { return base + ".log"; }
std::string rotatedFileName(const std::string& base, int n) { return base + ".log." + std::to_string(n); }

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
    std::lock_guard<std::mutex> lock(registryMutex());
    FileState& st = registry()[this];
    if (st.file) {
        fclose(st.file);
        st.file = nullptr;
    }
    st = FileState{};
    m_sLogName = logName ? logName : "";
    // Log sites read the level without a lock: write it only when it changes.
    if (m_iLevel != level) m_iLevel = level;
    m_iMaxLogSize = maxSize > 0 ? maxSize : 10485760;
    m_iMaxLogNum = maxNum > 0 ? maxNum : 1;
    if (m_sLogName.empty() || MakeDir(m_sLogName.c_str()) != 0) {
        m_isReady = 0;
        return -1;
    }
    m_isReady = 1;
    return 0;
}

void CTLog::SetSizeNum(int maxSize, int maxNum) {
    std::lock_guard<std::mutex> lock(registryMutex());
    if (maxSize > 0) m_iMaxLogSize = maxSize;
    if (maxNum > 0) m_iMaxLogNum = maxNum;
}

int CTLog::SetLevel(int level) {
    const int old = m_iLevel;
    m_iLevel = level;
    return old;
}

void CTLog::SetOnLine(int level) {
    std::lock_guard<std::mutex> lock(registryMutex());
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
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
    snprintf(m_szTime, sizeof m_szTime, "%s.%03ld", date, static_cast<long>(tv.tv_usec / 1000));
    return m_szTime;
}

bool CTLog::IsClosed() {
    auto it = registry().find(this);
    return it == registry().end() || it->second.file == nullptr;
}

void CTLog::ShiftFiles() {
    FileState& st = registry()[this];
    if (st.file) {
        fclose(st.file);
        st.file = nullptr;
    }
    // Oldest first, so every rename lands on a free name.
    remove(rotatedFileName(m_sLogName, m_iMaxLogNum - 1).c_str());
    for (int n = m_iMaxLogNum - 2; n >= 1; --n)
        rename(rotatedFileName(m_sLogName, n).c_str(), rotatedFileName(m_sLogName, n + 1).c_str());
    if (m_iMaxLogNum > 1)
        rename(currentFileName(m_sLogName).c_str(), rotatedFileName(m_sLogName, 1).c_str());
    else
        remove(currentFileName(m_sLogName).c_str());
    st.size = 0;
}

void CTLog::Log2File(const char* line, int len) {
    FileState& st = registry()[this];
    if (st.failed) return;
    if (st.file && st.size > 0 && st.size + len > m_iMaxLogSize) ShiftFiles();
    if (st.file == nullptr) {
        st.file = fopen(currentFileName(m_sLogName).c_str(), "a");
        if (st.file == nullptr) {
            st.failed = true;  // e.g. read-only directory: drop lines rather than retry every call
            return;
        }
        fseek(st.file, 0, SEEK_END);
        st.size = ftell(st.file);
        if (st.size > 0 && st.size + len > m_iMaxLogSize) {
            ShiftFiles();
            st.file = fopen(currentFileName(m_sLogName).c_str(), "a");
            if (st.file == nullptr) {
                st.failed = true;
                return;
            }
        }
    }
    if (fwrite(line, 1, static_cast<size_t>(len), st.file) == static_cast<size_t>(len)) st.size += len;
    fflush(st.file);
}

void CTLog::LogMsg2File(const char* line, int len) {
    if (m_isReady)
        Log2File(line, len);
    else
        fwrite(line, 1, static_cast<size_t>(len), stderr);
}

void CTLog::LogMsgOnline(const char* line, int len) {
    if (m_pOnlineLog == nullptr || len >= max_online_log_len) return;
    if (m_dwUsedOnLineSize + len > max_online_log_len) m_dwUsedOnLineSize = 0;  // wrap: keep the newest
    memcpy(m_pOnlineLog + m_dwUsedOnLineSize, line, static_cast<size_t>(len));
    m_dwUsedOnLineSize += len;
    m_pOnlineLog[m_dwUsedOnLineSize] = 0;
}

void CTLog::LogMsg(int level, const char* format, ...) {
    if (format == nullptr) return;
    // Format outside the lock so concurrent callers only serialise on the write.
    char text[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;

    std::lock_guard<std::mutex> lock(registryMutex());
    char line[4200];
    const int len = snprintf(line, sizeof line, "%s [%d] %.*s%s", GetTime(), level, n, text,
                             (n > 0 && text[n - 1] == '\n') ? "" : "\n");
    if (len <= 0) return;
    const int used = len < static_cast<int>(sizeof line) ? len : static_cast<int>(sizeof line) - 1;
    LogMsg2File(line, used);
    if (__atomic_load_n(&m_isShow, __ATOMIC_RELAXED)) fwrite(line, 1, static_cast<size_t>(used), stdout);
    if (m_iOnLineLevel > 0 && level >= m_iOnLineLevel) LogMsgOnline(line, used);
}

}  // namespace common_util
