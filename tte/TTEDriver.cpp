#include "tte/TTEDriver.h"

#include <QTimer>

#include <new>
#include <string>

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"
#include "tte/TTEBEReceiver.h"
#include "tte/TTECMDSender.h"
#include "tte/TTEReceiver.h"
#include "tte/TTESampleSender.h"
#include "tte/TTETTSender.h"
#include "tte/TTEVideoSender.h"
#include "tte/TTEWorkerThread.h"

namespace {
// Slots of m_threads, in start order.
enum { T_PCI, T_TT, T_SAMPLE, T_CMD, T_VIDEO, T_RECEIVER, T_BE_RECEIVER, T_COUNT };
}  // namespace

TTEDriver::TTEDriver(int index) : QObject(nullptr), m_TTEIndex(index) {
    m_timer = new QTimer();
    m_timer->setInterval(interval_milisecond);
}

TTEDriver::~TTEDriver() {
    stop();
    // Every thread has ended: nothing uses these objects any more.
    delete m_TTEBEReceiver.exchange(nullptr);
    delete m_TTEReceiver.exchange(nullptr);
    delete m_TTEVideoSender.exchange(nullptr);
    delete m_TTECMDSender.exchange(nullptr);
    delete m_TTESampleSender.exchange(nullptr);
    delete m_TTETTSender.exchange(nullptr);
    delete m_PCIDriver.exchange(nullptr);
    for (std::unique_ptr<TTEWorkerThread>& thread : m_threads) thread.reset();
    delete m_timer;
}

void TTEDriver::InitTTEAddress(QString tte_PCI_Address, QString tte_IP, int tte_Port) {
    m_TTE_PCI_Address = tte_PCI_Address;
    m_TTE_IP = tte_IP;
    m_TTE_Port = tte_Port;
}

void TTEDriver::set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_SendToAppQueue = pQueue;
    m_SendToAppMutex = pMutex;
    m_pSemSendTo = psem;
}

void TTEDriver::set_mode(int mode) {
    std::lock_guard<std::mutex> lock(m_modeMutex);
    m_TTE_DmaMode.store(mode);
    if (PCI_DMA_Driver* pci = m_PCIDriver.load()) pci->set_mode(mode);
}

void TTEDriver::set_redum_mode(int mode) {
    std::lock_guard<std::mutex> lock(m_modeMutex);
    m_TTE_RedumMode.store(mode);
    if (PCI_DMA_Driver* pci = m_PCIDriver.load()) pci->set_redum_mode(mode);
}

unsigned long TTEDriver::get_pci_device_id() {
    if (m_TTEPCI_present.load() != 1) return 0;
    PCI_DMA_Driver* pci = m_PCIDriver.load();
    if (pci == nullptr) return 0;
    const unsigned long id = static_cast<unsigned long>(pci->m_TTEIndex) + 1;
    m_pci_device_id.store(id);
    return id;
}

void TTEDriver::SetTTData() {
    if (TTETTSender* s = m_TTETTSender.load()) s->SetTTData();
}

void TTEDriver::SetSampleData() {
    if (TTESampleSender* s = m_TTESampleSender.load()) s->SetSampleData();
}

void TTEDriver::StartSendTTData() {
    m_TTE_State.store(TTE_CARD_STATE_SENDING);
    if (TTETTSender* s = m_TTETTSender.load()) s->StartSendTTData();
}

void TTEDriver::PauseSendTTData() {
    m_TTE_State.store(TTE_CARD_STATE_PAUSE);
    if (TTETTSender* s = m_TTETTSender.load()) s->PauseSendTTData();
}

void TTEDriver::StopSendTTData() {
    m_TTE_State.store(TTE_CARD_STATE_STOP);
    if (TTETTSender* s = m_TTETTSender.load()) s->StopSendTTData();
    m_TTE_State.store(TTE_CARD_STATE_SEDULE_SET);
}

void TTEDriver::StartSendSampleData() {
    m_TTE_State.store(TTE_CARD_STATE_SENDING);
    if (TTESampleSender* s = m_TTESampleSender.load()) s->StartSendSampleData();
}

void TTEDriver::PauseSendSampleData() {
    m_TTE_State.store(TTE_CARD_STATE_PAUSE);
    if (TTESampleSender* s = m_TTESampleSender.load()) s->PauseSendSampleData();
}

void TTEDriver::StopSendSampleData() {
    m_TTE_State.store(TTE_CARD_STATE_STOP);
    if (TTESampleSender* s = m_TTESampleSender.load()) s->StopSendSampleData();
    m_TTE_State.store(TTE_CARD_STATE_SEDULE_SET);
}

bool TTEDriver::SendCommand(QString /*vlid*/, const StructTTECmdData& msg) {
    TTECMDSender* s = m_TTECMDSender.load();
    return s != nullptr && s->SendCmdData(msg);
}

void TTEDriver::SendVideo(QString /*vlid*/, const StructTTEVideoData& msg) {
    if (TTEVideoSender* s = m_TTEVideoSender.load()) s->SendVideoData(msg);
}

std::optional<int> TTEDriver::ttVlThreadCount() const {
    if (const TTETTSender* s = m_TTETTSender.load()) return s->vlThreadCount();
    return std::nullopt;
}

std::optional<int> TTEDriver::sampleVlThreadCount() const {
    if (const TTESampleSender* s = m_TTESampleSender.load()) return s->vlThreadCount();
    return std::nullopt;
}

void TTEDriver::startLienter() {
    InitTTE();
}

template <typename T, typename... Args>
T* TTEDriver::create(const char* failureLine, Args&&... args) {
    try {
        return new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        LOG_ERR("%s", failureLine);
        return nullptr;
    }
}

// Puts `object` on a new thread of its own whose start runs `entry` there.
template <typename T>
void TTEDriver::startWorker(T* object, void (T::*entry)(), const char* member, int slot,
                            std::function<void()> onFinish) {
    // Named in the seam's ERR line when the system will not make it.
    static const char* const kRoles[T_COUNT] = {"pci", "tt", "sample", "cmd", "video", "recv", "be-recv"};
    m_threads[slot].reset(new TTEWorkerThread("card" + std::to_string(m_TTEIndex + 1) + "-" + kRoles[slot]));
    if (!m_threads[slot]->start(object, entry, std::move(onFinish)))
        LOG_ERR("%s_thread_laucher connect failed! ", member);
    if (!m_threads[slot]->started()) LOG_MSG("the card works without its %s thread", member);
}

bool TTEDriver::InitTTE() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_stopped) return false;  // shut down before the card driver thread got here
    if (m_inited) return true;
    m_inited = true;

    PCI_DMA_Driver* pci =
        create<PCI_DMA_Driver>("new PCIDriver failed! ", m_TTEIndex, &m_ttePresentMutex, &m_TTEPCI_present);
    if (pci == nullptr) return false;
    // Before the pointer is published: the flow control may put a log record
    // on the queue through it at once.
    pci->set_send_to_app_param(m_SendToAppQueue, m_SendToAppMutex, m_pSemSendTo);
    {
        // The modes stored so far reach the new object; later ones go to it directly.
        std::lock_guard<std::mutex> lock(m_modeMutex);
        m_PCIDriver.store(pci);
        pci->set_mode(m_TTE_DmaMode.load());
        pci->set_redum_mode(m_TTE_RedumMode.load());
    }
    startWorker(pci, &PCI_DMA_Driver::init_pci, "m_PCIDriver", T_PCI);

    auto* tt = create<TTETTSender>("new m_TTETTSender thread failed! ", pci, &m_TTEPCI_present);
    if (tt == nullptr) return false;
    tt->InitTTE(&m_tables);
    m_TTETTSender.store(tt);
    startWorker(tt, &TTETTSender::StartListening, "m_TTETTSender", T_TT);

    auto* sample = create<TTESampleSender>("new m_TTESampleSender thread failed! ", pci, &m_TTEPCI_present);
    if (sample == nullptr) return false;
    sample->InitTTE(&m_tables);
    m_TTESampleSender.store(sample);
    startWorker(sample, &TTESampleSender::StartListening, "m_TTESampleSender", T_SAMPLE);

    auto* cmd = create<TTECMDSender>("new m_TTECMDSender thread failed! ", pci, &m_TTEPCI_present);
    if (cmd == nullptr) return false;
    cmd->InitTTE(&m_tables);
    m_TTECMDSender.store(cmd);
    startWorker(cmd, &TTECMDSender::StartListening, "m_TTECMDSender", T_CMD);

    auto* video = create<TTEVideoSender>("new m_TTEVideoSender thread failed! ", pci, &m_TTEPCI_present);
    if (video == nullptr) return false;
    video->InitTTE(&m_tables);
    m_TTEVideoSender.store(video);
    startWorker(video, &TTEVideoSender::StartListening, "m_TTEVideoSender", T_VIDEO);

    auto* receiver = create<TTEReceiver>("new m_TTEReceiver thread failed! ", pci, &m_TTEPCI_present);
    if (receiver == nullptr) return false;
    receiver->InitTTE();
    receiver->set_send_to_app_param(m_SendToAppQueue, m_SendToAppMutex, m_pSemSendTo);
    m_TTEReceiver.store(receiver);
    startWorker(receiver, &TTEReceiver::StartListening, "m_TTEReceiver", T_RECEIVER,
                [receiver] { receiver->stopPolling(); });

    auto* beReceiver = create<TTEBEReceiver>("new m_TTEBEReceiver thread failed! ", pci, &m_TTEPCI_present);
    if (beReceiver == nullptr) return false;
    beReceiver->InitTTE();
    beReceiver->set_send_to_app_param(m_SendToAppQueue, m_SendToAppMutex, m_pSemSendTo);
    m_TTEBEReceiver.store(beReceiver);
    startWorker(beReceiver, &TTEBEReceiver::StartListening, "m_TTEBEReceiver", T_BE_RECEIVER,
                [beReceiver] { beReceiver->stopPolling(); });

    // An order that set the card's state while the workers were being made is
    // newer than this: only a card still in its first state takes the init state.
    int fresh = TTE_CARD_STATE_ON;
    m_TTE_State.compare_exchange_strong(fresh, TTE_CARD_STATE_INIT);
    LOG_ERR("====================================== 9 index[%d] ", m_TTEIndex);
    return true;
}

void TTEDriver::stop() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_stopped) return;
    m_stopped = true;

    if (m_TTE_State.load() == TTE_CARD_STATE_SENDING) StopSendTTData();

    // Order: end both senders' control loops, which join their VL threads on
    // the way out, and wait for them, so no frame is being written when the
    // card closes; then close the card (present flag 0, parse worker joined;
    // the receivers' timers stop at their next tick); then quit and wait for
    // the other worker threads. Objects are released only by the destructor,
    // after all of this.
    if (TTETTSender* s = m_TTETTSender.load()) s->shutdown();
    if (TTESampleSender* s = m_TTESampleSender.load()) s->shutdown();
    for (int slot : {T_TT, T_SAMPLE}) {
        if (!m_threads[slot]) continue;
        m_threads[slot]->quit();
        m_threads[slot]->join();
    }
    if (PCI_DMA_Driver* pci = m_PCIDriver.load()) pci->close();
    for (const std::unique_ptr<TTEWorkerThread>& thread : m_threads)
        if (thread) thread->quit();
    for (const std::unique_ptr<TTEWorkerThread>& thread : m_threads)
        if (thread) thread->join();
}
