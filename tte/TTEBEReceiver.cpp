/*
 * Starts the best-effort receiver by handing the shared polling loop the driver's best-effort
 * has-data check.
 */
#include "tte/TTEBEReceiver.h"

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"

TTEBEReceiver::TTEBEReceiver(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : TTEPollReceiver(pCIDriver, tte_present) {}

void TTEBEReceiver::StartListening() {
    LOG_MSG("============== TTEBEReceiver thread launched! ");
    startPolling(&PCI_DMA_Driver::recv_be_ext_data_hasdata);
}
