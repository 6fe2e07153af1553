/*
 * Logs its launch and, for each video message, one line thinned by m_videoLines; the message
 * itself is never read or sent.
 */
#include "tte/TTEVideoSender.h"

#include "com/LogRepeatLimit.h"
#include "com/log.h"

TTEVideoSender::TTEVideoSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : TTECardWorker(pCIDriver, tte_present) {}

void TTEVideoSender::StartListening() {
    LOG_MSG("============== TTEVideoSender thread launched! ");
}

void TTEVideoSender::SendVideoData(const StructTTEVideoData& /*msg*/) {
    LOG_MSG_LIMITED_BY(m_videoLines, "===== &&&&&&&&&&&&&&&&&&&& ========= TTEVideoSender thread launched! ");
}
