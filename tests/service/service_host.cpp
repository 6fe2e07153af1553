// A host process of our own for the service tests that need a process each:
// the single-instance guard is process-wide, the application object is made
// once per process, and thread counts need a process with nothing else in it.
//
//   service_host <scenario> <multicast port>
//
// Runs in a working directory whose "../es_table/" the test has filled, and
// prints "result <key> <value>" lines that the test reads.
//   lifecycle  run(1), refusals before start, a failed start, a start with two
//              cards sending in loopback, shut-down, refusals after it
//   run2       run(2) on the main thread, init_board and quit() from another
//              (a Qt thread, whose events init_board processes while it waits)
//   blocked    run(1); init_board from another thread while the main thread
//              waits for it (so nothing runs the start-up), then from main
//   hold       start, then wait for a line on standard input, then quit
//   retry      start; if refused, wait for a line on standard input and start
//              again; then quit
//   quitsweep <mode> <delay ms>
//              run(mode); init_board (on the main thread with run(1), on a
//              third thread with run(2)) and quit() from another thread the
//              given delay after init_board began; mode 3: run(1), init_board
//              on another thread and quit() on the main thread
//   run2end <nostart|missing|guard>
//              run(2) on the main thread; another thread tries no start, a
//              start without card configuration, or one the single-instance
//              guard refuses, then quits
//   endedowner Kalvor made on a thread that has ended; run(1) and init_board
//              on the main thread
//   quitfrom <idle|sending>
//              run(1), start with the configured cards, in sending also the
//              start order with loopback off; then quit
//   loading [orders]
//              run(1), start (which loads the schedule workbook), post the
//              load order again (the given number of times, 1 if none), quit
//              50 ms later while a load is in flight
//   backlog <app|card>
//              run(1), start, then quit with a backlog: app, best-effort
//              messages posted with start_send to card 1 while each frame
//              the card takes costs the sender a 1 ms retry; card, frames
//              injected on card 1 faster than a 2 ms data callback takes them
//   exitnoquit <cards>
//              run(1), start with the configured cards sending in loopback,
//              then exit(0) from the main thread without quit(); an exit
//              handler of the host's, which runs after the library's, counts
//              the cards still open
//   exitfrom <data|card|thread|locked> <cards>
//              run(1), start with the configured cards sending in loopback,
//              then exit(3) without quit() from the data callback, the
//              card-state callback or a second thread of the host, while the
//              main thread goes on posting with start_send; the exit handler
//              of exitnoquit counts the cards still open. locked: the data
//              callback exits holding a lock of the host's that the
//              card-state callback then waits for, so the heartbeat's thread
//              never ends
//   pidslimit <cgroup directory> <headroom>
//              run(1), then limit the given cgroup to the threads the
//              service's DDS participants need and <headroom> more, move this
//              process into it, start, wait up to 5 s for two cards, quit
//   pidsearly <cgroup directory> <headroom>
//              run(1), limit the cgroup to this process's threads and
//              <headroom> more before anything else, start, quit
//   Both pids scenarios leave the cgroup after quit()
#include <dirent.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "Kalvor.h"
#include "k7sim.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTEOrderDataPubSubTypes.h"

using namespace eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kGroup = "239.255.14.2";
uint16_t g_port = 0;

std::atomic<int> g_frames{0};
std::atomic<int> g_cardReports{0};
std::atomic<int> g_presentCards{0};

void onData(TTERcvRawMessage&) {
    g_frames.fetch_add(1);
}

void onCardState(TTECardState& state) {
    int present = 0;
    for (const TTECardStateElement& c : state.card()) present += c.pci_tte_present() == 1;
    g_presentCards.store(present);
    g_cardReports.fetch_add(1);
}

void result(const char* key, long long value) {
    std::printf("result %s %lld\n", key, value);
    std::fflush(stdout);
}

template <typename Cond>
bool waitFor(Cond cond, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Threads of this process. A joined Qt thread is done with our code but may
// take a moment more to leave the system's list.
// Threads of the process, less the logging library's writer: that one starts
// with the first line logged to a file and stays until the process exits.
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char comm[64] = {0};
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            if (FILE* f = fopen(path.c_str(), "r")) {
                if (fgets(comm, sizeof comm, f) == nullptr) comm[0] = 0;
                fclose(f);
            }
            if (strncmp(comm, "tlog-writer", 11) != 0) ++n;
        }
        closedir(d);
    }
    return n;
}

// Fast DDS keeps a few process-wide threads once a first participant existed;
// make them exist before a thread count is taken.
void warmUpDds() {
    auto* factory = DomainParticipantFactory::get_instance();
    DomainParticipant* p = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
    if (p != nullptr) factory->delete_participant(p);
}

// Publishes one order on "TT_ORDER" as an application would.
bool publishOrder(uint16_t cmd) {
    auto* factory = DomainParticipantFactory::get_instance();
    DomainParticipant* p = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
    if (p == nullptr) return false;
    TypeSupport type(new TTEOrderDataPubSubType());
    type.register_type(p);
    Topic* topic = p->create_topic("TT_ORDER", type.get_type_name(), TOPIC_QOS_DEFAULT);
    Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT);
    DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
    wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    DataWriter* writer = topic && pub ? pub->create_datawriter(topic, wqos) : nullptr;
    bool ok = false;
    if (writer != nullptr) {
        PublicationMatchedStatus st;
        waitFor(
            [&] {
                return writer->get_publication_matched_status(st) == ReturnCode_t::RETCODE_OK &&
                       st.current_count > 0;
            },
            std::chrono::seconds(30));
        TTEOrderData order;
        order.cmd(cmd);
        ok = writer->write(&order) && writer->wait_for_acknowledgments(
                                          eprosima::fastrtps::Duration_t(10, 0)) == ReturnCode_t::RETCODE_OK;
    }
    p->delete_contained_entities();
    factory->delete_participant(p);
    return ok;
}

int start(Kalvor& k) {
    return k.init_board("127.0.0.1", kGroup, g_port);
}

int lifecycle() {
    Kalvor k;
    char byte = 0x55;
    result("noapp", start(k));
    k.run(1);
    warmUpDds();
    const int baseline = threadCount();
    result("null_local", k.init_board(nullptr, kGroup, g_port));
    result("null_group", k.init_board("127.0.0.1", nullptr, g_port));
    result("mode_before", k.set_mode(0, 3, 0, 0));
    result("send_before", k.start_send(1, 0, 1, &byte, 1));
    result("missing_ext", start(k));
    waitFor([&] { return threadCount() == baseline; }, std::chrono::seconds(2));
    result("threads_after_failed", threadCount() - baseline);

    if (!QFile::rename("../es_table/ext.later", "../es_table/ext.xlsx")) return 3;
    k.RegisterDataCallback(onData);
    k.RegisterCardStateCallback(onCardState);
    result("start", start(k));
    result("second_start", start(k));
    result("cards_present", waitFor([] { return g_presentCards.load() == 2; }, std::chrono::seconds(30)));
    result("mode", k.set_mode(0, 3, 0, 0));
    result("load_tt", k.load_config(0, 2));
    // The senders take the new table at their next 500 ms step.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    result("order_start", publishOrder(3));
    result("frames", waitFor([] { return g_frames.load() >= 20; }, std::chrono::seconds(30)));

    const int running = threadCount();
    const auto t0 = Clock::now();
    k.quit();
    result("quit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    result("threads_running", running - baseline);
    waitFor([&] { return threadCount() == baseline; }, std::chrono::seconds(2));
    result("threads_left", threadCount() - baseline);
    const int frames = g_frames.load();
    const int reports = g_cardReports.load();
    k.quit();
    result("after_quit_init", start(k));
    result("after_quit_send", k.start_send(1, 0, 1, &byte, 1));
    result("after_quit_mode", k.set_mode(0, 3, 0, 0));
    result("after_quit_load", k.load_config(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    result("callbacks_after_quit", (g_frames.load() - frames) + (g_cardReports.load() - reports));
    return 0;
}

int run2() {
    Kalvor k;
    k.RegisterCardStateCallback(onCardState);
    std::atomic<int> rs{99};
    std::atomic<int> eventsDuringStart{0};
    // A Qt thread of the host: init_board processes its events while it waits.
    std::unique_ptr<QThread> control(QThread::create([&] {
        QObject context;
        QMetaObject::invokeMethod(
            &context, [&] { eventsDuringStart.fetch_add(1); }, Qt::QueuedConnection);
        rs = start(k);
        result("events_during_start", eventsDuringStart.load());
        waitFor([] { return g_cardReports.load() >= 2; }, std::chrono::seconds(30));
        k.quit();
    }));
    control->start();
    const auto t0 = Clock::now();
    k.run(2);  // returns once quit() has ended the event loop
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    control->wait();
    result("start", rs.load());
    result("reports", g_cardReports.load());
    result("run_ms", ms);
    return 0;
}

int blocked() {
    Kalvor k;
    k.run(1);
    int rs = 99;
    std::thread other([&] { rs = start(k); });
    other.join();
    result("from_other", rs);
    result("from_owner", start(k));
    k.quit();
    return 0;
}

int hold() {
    Kalvor k;
    k.run(1);
    result("start", start(k));
    std::string line;
    std::getline(std::cin, line);
    k.quit();
    result("done", 1);
    return 0;
}

int retry() {
    Kalvor k;
    k.run(1);
    int rs = start(k);
    result("start", rs);
    if (rs != 0) {
        std::string line;
        std::getline(std::cin, line);
        result("restart", start(k));
    }
    k.quit();
    return 0;
}

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

int quitSweep(int mode, int delayMs) {
    Kalvor k;
    std::atomic<int> rs{99};
    std::atomic<bool> begun{false};
    std::atomic<long long> quitMs{-1};
    auto quitter = [&] {
        waitFor([&] { return begun.load(); }, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const auto t0 = Clock::now();
        k.quit();
        quitMs = msSince(t0);
    };
    int baseline = 0;
    if (mode == 1) {
        k.run(1);
        warmUpDds();
        baseline = threadCount();
        std::thread q(quitter);
        begun = true;
        rs = start(k);
        q.join();
    } else if (mode == 3) {
        // run(1); init_board on another thread while the owner processes
        // events, then quits itself, as a host stopping on a signal does.
        k.run(1);
        warmUpDds();
        baseline = threadCount();
        std::thread starter([&] {
            begun = true;
            rs = start(k);
        });
        waitFor([&] { return begun.load(); }, std::chrono::seconds(30));
        const auto until = Clock::now() + std::chrono::milliseconds(delayMs);
        while (Clock::now() < until) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto t0 = Clock::now();
        k.quit();
        quitMs = msSince(t0);
        starter.join();
    } else {
        // Mode 2: run(2) on this thread. Mode 0: no run() at all, so
        // init_board waits for an application object and the quit() comes first.
        warmUpDds();
        baseline = threadCount();
        std::thread starter([&] {
            begun = true;
            rs = start(k);
        });
        std::thread q(quitter);
        if (mode == 2) k.run(2);  // returns once quit() has ended the loop
        starter.join();
        q.join();
    }
    result("init", rs.load());
    result("quit_ms", quitMs.load());
    waitFor([&] { return threadCount() <= baseline; }, std::chrono::seconds(5));
    result("threads_left", threadCount() - baseline);
    return 0;
}

int run2End(const std::string& how) {
    Kalvor first;  // holds the single-instance key in the guard case
    Kalvor k;
    std::atomic<int> rs{99};
    std::atomic<long long> quitMs{-1};
    std::thread control([&] {
        if (how == "missing") rs = start(k);
        if (how == "guard") {
            result("first", start(first));
            rs = start(k);
        }
        const auto t0 = Clock::now();
        k.quit();
        quitMs = msSince(t0);
    });
    const auto t0 = Clock::now();
    k.run(2);
    result("run_ms", msSince(t0));
    control.join();
    result("init", rs.load());
    result("quit_ms", quitMs.load());
    first.quit();
    return 0;
}

int endedOwner() {
    std::unique_ptr<Kalvor> k;
    std::thread([&] { k.reset(new Kalvor()); }).join();
    k->run(1);
    const auto t0 = Clock::now();
    result("init", start(*k));
    result("init_ms", msSince(t0));
    k->quit();
    result("quit", 1);
    return 0;
}

// Every card has sent `frames` frames.
bool cardsSent(int cards, uint32_t frames, std::chrono::seconds timeout) {
    return waitFor(
        [&] {
            for (int b = 0; b < cards; ++b)
                if (k7sim_tx_count(static_cast<uint32_t>(b)) < frames) return false;
            return true;
        },
        timeout);
}

// Mode 3, the TT table loaded and the start order published as an
// application would; then waits until every card has sent `frames` frames.
void startSending(Kalvor& k, int cards, uint32_t frames) {
    result("mode", k.set_mode(0, 3, 0, 0));
    result("load_tt", k.load_config(0, 2));
    // The senders take the new table at their next 500 ms step.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    result("order_start", publishOrder(3));
    result("sending", cardsSent(cards, frames, std::chrono::seconds(30)));
}

int quitFrom(const std::string& state, int cards) {
    Kalvor k;
    k.RegisterCardStateCallback(onCardState);
    k.run(1);
    result("start", start(k));
    result("cards_present",
           waitFor([&] { return g_presentCards.load() == cards; }, std::chrono::seconds(60)));
    if (state == "sending") {
        // Frames stay on the cards: nothing comes back to be received.
        k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
        startSending(k, cards, 100);
    }
    // Whatever the log holds from here on was written by the shut-down.
    result("log_offset", QFileInfo("log/morvane.log").size());
    const auto t0 = Clock::now();
    k.quit();
    result("quit_ms", msSince(t0));
    return 0;
}

int loading(int orders) {
    Kalvor k;
    k.run(1);
    result("start", start(k));
    int posted = 0;
    for (int i = 0; i < orders; ++i) posted += k.load_config(0, 1) == 0;
    result("load", posted);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    k.quit();
    result("quit_ms", msSince(t0));
    return 0;
}

std::atomic<int> g_slowFrames{0};

void onDataSlowly(TTERcvRawMessage&) {
    g_slowFrames.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int backlog(const std::string& queue) {
    Kalvor k;
    k.RegisterCardStateCallback(onCardState);
    if (queue == "card") k.RegisterDataCallback(onDataSlowly);
    k.run(1);
    result("start", start(k));
    result("cards_present", waitFor([] { return g_presentCards.load() >= 1; }, std::chrono::seconds(60)));
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
    char payload[64];
    std::memset(payload, 0x5A, sizeof payload);
    long long queued = 0;
    if (queue == "app") {
        // The first status read after each frame shows an error: the sender
        // waits 1 ms and reads again, so the flow control takes about a
        // message a millisecond while the host posts far faster.
        for (uint32_t side = 0; side < 2; ++side) k7sim_set_tx_status(0, side, 0x2, 0, K7SIM_FOREVER);
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (queued < 1000000 && Clock::now() < end) {
            if (k.start_send(1, 0, 1, payload, sizeof payload) != 0) break;  // the queue's mark
            ++queued;
        }
        result("sent_frames_before_quit", k7sim_tx_count(0));
    } else {
        // Until the callback has had some and the card has a backlog again
        // after the queue's mark held the parse worker back.
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < end) {
            if (k7sim_inject(0, 5, 4, 0, payload, sizeof payload) != 0)
                ++queued;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        result("callbacks_before_quit", g_slowFrames.load());
    }
    result("queued", queued);
    result("log_offset", QFileInfo("log/morvane.log").size());
    const auto t0 = Clock::now();
    k.quit();
    result("quit_ms", msSince(t0));
    return 0;
}

int g_exitCards = 0;

// Registered before the service starts, so it runs after the library's own
// exit handler: the service must have been stopped, its cards closed, before
// the process's static objects go.
void countOpenCardsAtExit() {
    long long open = 0;
    for (int b = 0; b < g_exitCards; ++b) open += k7sim_open_handles(static_cast<uint32_t>(b));
    result("open_cards_at_exit", open);
}

int exitNoQuit(int cards) {
    g_exitCards = cards;
    std::atexit(countOpenCardsAtExit);
    Kalvor k;
    k.RegisterCardStateCallback(onCardState);
    k.RegisterDataCallback(onData);
    k.run(1);
    result("start", start(k));
    result("cards_present",
           waitFor([&] { return g_presentCards.load() == cards; }, std::chrono::seconds(60)));
    startSending(k, cards, 50);
    // As a host that ends on an error path does: the service still runs.
    std::exit(0);
}

// exitfrom: the thread that ends the process calls exit(3) once `g_exitArmed`
// is set; only the first caller does.
std::atomic<bool> g_exitArmed{false};
std::atomic<bool> g_exitTaken{false};

void exitWhenArmed() {
    if (g_exitArmed.load() && !g_exitTaken.exchange(true)) std::exit(3);
}

void onDataExiting(TTERcvRawMessage& message) {
    onData(message);
    exitWhenArmed();
}

void onCardStateExiting(TTECardState& state) {
    onCardState(state);
    exitWhenArmed();
}

std::mutex g_hostLock;

void onDataExitingLocked(TTERcvRawMessage& message) {
    onData(message);
    if (!g_exitArmed.load()) return;
    g_hostLock.lock();  // held into exit(), never released
    exitWhenArmed();
}

void onCardStateLocked(TTECardState& state) {
    onCardState(state);
    std::lock_guard<std::mutex> lock(g_hostLock);
}

int exitFrom(const std::string& from, int cards) {
    g_exitCards = cards;
    std::atexit(countOpenCardsAtExit);
    Kalvor k;
    k.RegisterCardStateCallback(from == "card"     ? onCardStateExiting
                                : from == "locked" ? onCardStateLocked
                                                   : onCardState);
    k.RegisterDataCallback(from == "data" ? onDataExiting : from == "locked" ? onDataExitingLocked : onData);
    k.run(1);
    result("start", start(k));
    result("cards_present",
           waitFor([&] { return g_presentCards.load() == cards; }, std::chrono::seconds(60)));
    startSending(k, cards, 50);
    std::thread second;
    if (from == "thread") {
        second = std::thread([] {
            while (!g_exitArmed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            exitWhenArmed();
        });
    }
    g_exitArmed.store(true);
    // The host's own thread goes on with the service while, and after, the
    // process ends: its calls are refused once the exit handler has run.
    char byte = 0x55;
    for (;;) {
        k.start_send(1, 0, 1, &byte, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Every thread of this process, the logger's writer included: what a pids
// limit counts.
int taskCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

bool writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written;
}

// Back to the hierarchy's root group once the service has stopped: what the
// process does after (a sanitizer's leak check at exit makes a thread) is
// no longer the service's.
void leaveGroup(const std::string& group) {
    writeFile(group.substr(0, group.rfind('/')) + "/cgroup.procs", std::to_string(getpid()));
}

// The thread count once it holds still (run(1)'s own thread ends at once).
int settledTaskCount() {
    int tasks = taskCount();
    for (int same = 0, step = 0; same < 5 && step < 60; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = taskCount();
        same = now == tasks ? same + 1 : 0;
        tasks = now;
    }
    return tasks;
}

// fromTheStart: the limit is set before anything of the service runs, the
// thread count now and `headroom` more, so that the first threads the start
// makes (the logging library's writer, DDS's) meet it. Otherwise the log is
// set up first and the limit leaves room for DDS's participants.
int pidsLimit(const std::string& group, int headroom, bool fromTheStart) {
    Kalvor k;
    k.RegisterCardStateCallback(onCardState);
    k.run(1);
    int base = 0;
    if (fromTheStart) {
        base = settledTaskCount();
    } else {
        // Refused, but it sets up the log, whose writer thread then runs.
        result("log_set_up", k.init_board(nullptr, kGroup, g_port));
        // The service's three participants make DDS's threads: room for as
        // many as three participants of ours make.
        auto* factory = DomainParticipantFactory::get_instance();
        DomainParticipant* p[3];
        for (DomainParticipant*& one : p) one = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
        base = taskCount();
        for (DomainParticipant* one : p)
            if (one != nullptr) factory->delete_participant(one);
    }
    const int limit = base + headroom;
    result("limit", limit);
    // From here on every thread this process makes counts against the limit.
    if (!writeFile(group + "/pids.max", std::to_string(limit)) ||
        !writeFile(group + "/cgroup.procs", std::to_string(getpid())))
        return 4;
    result("start", start(k));
    // The cards' own threads start after init_board has returned.
    if (!fromTheStart)
        result("cards_present", waitFor([] { return g_presentCards.load() == 2; }, std::chrono::seconds(5)));
    k.quit();
    result("quit", 1);
    leaveGroup(group);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: service_host <lifecycle|run2|blocked|hold|retry|quitsweep|run2end|endedowner|"
                     "quitfrom|backlog|loading|exitnoquit|exitfrom|pidslimit|pidsearly> <multicast port> "
                     "[arguments]\n");
        return 2;
    }
    g_port = static_cast<uint16_t>(std::atoi(argv[2]));
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 1);
    const std::string scenario = argv[1];
    const std::string arg3 = argc > 3 ? argv[3] : "";
    const std::string arg4 = argc > 4 ? argv[4] : "";
    if (scenario == "quitsweep") return quitSweep(std::atoi(arg3.c_str()), std::atoi(arg4.c_str()));
    if (scenario == "run2end") return run2End(arg3);
    if (scenario == "endedowner") return endedOwner();
    if (scenario == "backlog") return backlog(arg3);
    if (scenario == "loading") return loading(arg3.empty() ? 1 : std::atoi(arg3.c_str()));
    if (scenario == "quitfrom") return quitFrom(arg3, std::atoi(arg4.c_str()));
    if (scenario == "exitnoquit") return exitNoQuit(arg3.empty() ? 8 : std::atoi(arg3.c_str()));
    if (scenario == "exitfrom") return exitFrom(arg3, arg4.empty() ? 8 : std::atoi(arg4.c_str()));
    if (scenario == "pidslimit" || scenario == "pidsearly")
        return pidsLimit(arg3, std::atoi(arg4.c_str()), scenario == "pidsearly");
    if (scenario == "lifecycle") return lifecycle();
    if (scenario == "run2") return run2();
    if (scenario == "blocked") return blocked();
    if (scenario == "hold") return hold();
    if (scenario == "retry") return retry();
    return 2;
}
