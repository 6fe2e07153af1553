// Logger of the logging library libtlog.so.1. The field layout and the inline
// parts are fixed: the service reads m_iLevel and m_iOnLineLevel and writes
// m_isShow directly.
#ifndef COM_TLOG_H
#define COM_TLOG_H

#include <string>

namespace common_util {

enum __LOG_PRIORITY__ {
    LOG_PRIORITY_NOLOG = 0,
    LOG_PRIORITY_ERR = 1,
    LOG_PRIORITY_NORMAL = 2,
    LOG_PRIORITY_DEBUG = 3,
    LOG_PRIORITY_ONLINE = 4,
};

class CTLog {
public:
    CTLog()
        : m_sLogName(),
          m_iMaxLogSize(10485760),
          m_iMaxLogNum(10),
          m_isReady(0),
          m_isShow(false),
          m_iLevel(2),
          m_iOnLineLevel(0),
          m_pOnlineLog(nullptr),
          m_dwUsedOnLineSize(0),
          m_szTime{0} {}

    int Init(const char* logName, int level, int maxSize, int maxNum);
    void LogMsg(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void SetSizeNum(int maxSize, int maxNum);
    // Start-up may switch the echo while other threads log: one atomic word.
    void SetConsoleShow(bool show) { __atomic_store_n(&m_isShow, show, __ATOMIC_RELAXED); }
    int SetLevel(int level);
    void SetOnLine(int level);
    int GetLevel();
    int GetOnlineLevel();
    ~CTLog() {}
    const char* GetOnLine();
    // Returns once every line this logger took so far is in its file (lines
    // are written by a thread of the library). Any thread.
    void Flush();

    static const int max_online_log_len = 102400;

private:
    void LogMsg2File(const char* line, int len);
    void LogMsgOnline(const char* line, int len);
    void ShiftFiles();
    const char* GetTime();
    void Log2File(const char* line, int len);
    int MakeDir(const char* path);
    bool IsClosed();

public:
    std::string m_sLogName;
    int m_iMaxLogSize;
    int m_iMaxLogNum;
    int m_isReady;
    bool m_isShow;
    int m_iLevel;
    int m_iOnLineLevel;
    char* m_pOnlineLog;
    int m_dwUsedOnLineSize;
    char m_szTime[64];
};

}  // namespace common_util

#endif
