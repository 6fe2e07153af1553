#include "support/child_ending.h"

#include <string.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace testsupport {

namespace {

// Lines of a report shown in a failure message.
constexpr int kShownLines = 12;

struct Banner {
    const char* text;
    const char* sanitizer;
};
// The first line each sanitizer writes for a report.
const Banner kBanners[] = {{"WARNING: ThreadSanitizer:", "ThreadSanitizer"},
                           {"ERROR: AddressSanitizer:", "AddressSanitizer"},
                           {"ERROR: LeakSanitizer:", "LeakSanitizer"},
                           {"runtime error:", "UndefinedBehaviorSanitizer"},
                           {"ERROR: ThreadSanitizer:", "ThreadSanitizer"},
                           {"ERROR: UndefinedBehaviorSanitizer:", "UndefinedBehaviorSanitizer"}};

// Offset of the start of the first line that holds a sanitizer's banner, or npos.
size_t firstBanner(const std::string& text, const char** sanitizer) {
    size_t best = std::string::npos;
    for (const Banner& b : kBanners) {
        const size_t at = text.find(b.text);
        if (at < best) {
            best = at;
            if (sanitizer != nullptr) *sanitizer = b.sanitizer;
        }
    }
    if (best == std::string::npos) return best;
    const size_t lineStart = text.rfind('\n', best);
    return lineStart == std::string::npos ? 0 : lineStart + 1;
}

}  // namespace

void ChildStderr::take(QProcess& proc) {
    const QByteArray bytes = proc.readAllStandardError();
    if (bytes.isEmpty()) return;
    m_text.append(bytes.constData(), static_cast<size_t>(bytes.size()));
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

std::string sanitizerIn(const std::string& stderrText) {
    const char* name = "";
    return firstBanner(stderrText, &name) == std::string::npos ? std::string() : std::string(name);
}

std::string childEnding(const QProcess& proc, bool finished, long long waitedMs,
                        const std::string& stderrText) {
    std::ostringstream out;
    const char* sanitizer = nullptr;
    const size_t banner = firstBanner(stderrText, &sanitizer);
    if (!finished && proc.state() != QProcess::NotRunning) {
        out << "still running after " << waitedMs << " ms";
    } else if (proc.exitStatus() == QProcess::CrashExit) {
        // Qt gives the signal's number as the exit code of a child a signal ended.
        const int sig = proc.exitCode();
        out << "killed by signal " << sig << " (" << strsignal(sig) << ")";
    } else {
        out << "exit code " << proc.exitCode();
    }
    if (banner != std::string::npos) out << ", a " << sanitizer << " report";
    if (stderrText.empty()) return out.str();
    // The first lines of the report, or of whatever else the child wrote.
    std::istringstream in(stderrText.substr(banner == std::string::npos ? 0 : banner));
    out << "; its standard error" << (banner == std::string::npos ? " begins" : " from the report on") << ":";
    int n = 0;
    for (std::string line; n < kShownLines && std::getline(in, line); ++n) out << "\n    " << line;
    return out.str();
}

}  // namespace testsupport
