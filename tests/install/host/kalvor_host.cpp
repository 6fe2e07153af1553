// A host of the installed library, built outside the source tree against an
// installed prefix only (find_package(Kalvor) or pkg-config kalvor). It starts
// the service on one software card, injects one best-effort frame into the
// card and waits for it at the data callback and for a card-state and a
// service-state report, then shuts the service down. Run in an empty working
// directory: the card configuration goes to ../es_table/ext.xlsx. Exit 0 when
// everything arrived.
#include <kalvor/Kalvor.h>
#include <k7drv/k7sim.h>
#include <xlsxwriter.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::atomic<int> g_frames{0};
std::atomic<int> g_frameBytes{0};
std::atomic<int> g_cardPresent{0};
std::atomic<int> g_serviceReports{0};

void onData(TTERcvRawMessage& msg) {
    g_frameBytes = static_cast<int>(msg.data().raw_data().size());
    ++g_frames;
}

void onCardState(TTECardState& state) {
    g_cardPresent = state.card()[0].pci_tte_present();
}

void onServiceState(TTEServiceState&) {
    ++g_serviceReports;
}

template <typename Pred>
bool waitFor(Pred done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One card, index 0, at 10.20.0.1: the heading row, then the card's row
// (column 2 index, column 3 IP, column 6 port).
bool writeCardConfiguration() {
    mkdir("../es_table", 0755);
    lxw_workbook* wb = workbook_new("../es_table/ext.xlsx");
    if (wb == nullptr) return false;
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    const char* headings[] = {"row", "slot", "card ip", "send mac", "receive mac", "send port"};
    for (lxw_col_t c = 0; c < 6; ++c) worksheet_write_string(ws, 0, c, headings[c], nullptr);
    worksheet_write_number(ws, 1, 0, 1, nullptr);
    worksheet_write_number(ws, 1, 1, 0, nullptr);
    worksheet_write_string(ws, 1, 2, "10.20.0.1", nullptr);
    worksheet_write_string(ws, 1, 3, "02-00-00-00-00-01", nullptr);
    worksheet_write_string(ws, 1, 4, "01-00-5E-00-00-01", nullptr);
    worksheet_write_number(ws, 1, 5, 10, nullptr);
    return workbook_close(wb) == LXW_NO_ERROR;
}

int fail(const char* what) {
    std::fprintf(stderr, "kalvor_host: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    if (!writeCardConfiguration()) return fail("cannot write ../es_table/ext.xlsx");
    k7sim_reset(1);

    int rc = 0;
    {
        Kalvor kalvor;
        kalvor.RegisterDataCallback(onData);
        kalvor.RegisterCardStateCallback(onCardState);
        kalvor.RegisterServiceStateCallback(onServiceState);
        kalvor.run(1);
        if (kalvor.init_board("127.0.0.1", "239.255.20.1", 43020) != 0) return fail("init_board failed");

        if (!waitFor([] { return g_cardPresent.load() == 1; }, 30)) {
            rc = fail("no card-state report with the card present");
        } else {
            const unsigned char frame[64] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
            if (k7sim_inject(0, K7SIM_BE_PORT, 4, 0, frame, sizeof frame) == 0) {
                rc = fail("the software card refused the frame");
            } else if (!waitFor([] { return g_frames.load() > 0; }, 30)) {
                rc = fail("no frame at the data callback");
            } else if (!waitFor([] { return g_serviceReports.load() > 0; }, 30)) {
                rc = fail("no service-state report");
            }
        }
        kalvor.quit();
    }
    if (rc == 0)
        std::printf("kalvor_host: frame of %d bytes received, card present, %d service-state reports; quit\n",
                    g_frameBytes.load(), g_serviceReports.load());
    return rc;
}
