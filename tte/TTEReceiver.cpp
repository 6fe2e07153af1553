/*
 * StartListening, run on the receiver's own thread, starts the shared 1 ms poll timer there with
 * recv_ct_data_hasdata as each tick's poll.
 */
#include "tte/TTEReceiver.h"

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"

TTEReceiver::TTEReceiver(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : TTEPollReceiver(pCIDriver, tte_present) {}

void TTEReceiver::StartListening() {
    LOG_MSG("============== TTEReceiver thread launched! ");
    startPolling(&PCI_DMA_Driver::recv_ct_data_hasdata);
}
