#pragma once

// Header-only so the support library itself needs no logging library: the
// test that includes it links the service layers, and with them the logger.

#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "com/log.h"

namespace testsupport {

// Sends the service's log to a file in a temporary directory (once per
// process, both levels) and reads back the lines written since this object
// was made. Lines from every thread land in the same file.
class LogCapture {
public:
    LogCapture() : m_start(fileSize(path())) {}

    // Every complete line written since construction (or the last clear()).
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string all = text();
        size_t pos = 0;
        while (pos < all.size()) {
            const size_t end = all.find('\n', pos);
            if (end == std::string::npos) break;  // a line still being written
            out.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        return out;
    }
    // Lines that contain `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> out;
        for (const std::string& line : lines())
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    int count(const std::string& needle) const { return static_cast<int>(matching(needle).size()); }
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    // Everything since construction (or the last clear()), for failure messages.
    std::string text() const {
        common::Logger::Instance()->Flush();  // the library writes on a thread of its own
        std::ifstream f(path(), std::ios::binary);
        if (!f) return {};
        f.seekg(static_cast<std::streamoff>(m_start));
        std::ostringstream out;
        out << f.rdbuf();
        return out.str();
    }
    void clear() { m_start = fileSize(path()); }

    static std::string path() {
        // Removed at exit; a line logged after that is dropped by the logger.
        static QTemporaryDir dir;
        static const std::string file = [] {
            const std::string base = (dir.path() + "/log/capture").toStdString();
            common::Logger::Instance()->Init(base.c_str(), 2, 1 << 30, 2);
            return base + ".log";
        }();
        return file;
    }

private:
    static size_t fileSize(const std::string& file) {
        common::Logger::Instance()->Flush();
        std::ifstream f(file, std::ios::binary | std::ios::ate);
        return f ? static_cast<size_t>(f.tellg()) : 0;
    }

    size_t m_start = 0;
};

}  // namespace testsupport
