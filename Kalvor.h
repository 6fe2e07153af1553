// The library's interface to a host process. A host constructs Kalvor on the
// thread that is to own the service, registers its callbacks, calls run(2)
// (that thread then runs the Qt event loop until shut-down) or run(1) (the
// thread processes Qt events only while init_board waits), starts the service
// with init_board, posts orders, messages and commands, and ends with quit()
// or destruction.
#ifndef KALVOR_H
#define KALVOR_H

#include <atomic>
#include <cstdint>

#include "dds/callbacks.h"

// Marks what libKalvor.so.1 exports to a host; everything else in it is hidden.
#ifndef KALVOR_EXPORT
#define KALVOR_EXPORT __attribute__((visibility("default")))
#endif

class QSemaphore;
class KalvorPrivate;

// Handle of an open card for the pass-through calls; null means no card.
typedef void* device_t;

typedef uint32_t uint_32;
typedef uint16_t uint_16;
typedef int32_t int_32;

// The service's semaphores, replaced at every start-up. Only the two queue
// semaphores are used: sem_DDSRcvFromApp counts application messages,
// sem_DDSSendToApp card-to-application records.
extern KALVOR_EXPORT QSemaphore* sem_DDSRcvFromApp;
extern KALVOR_EXPORT QSemaphore* semCID_DDSHandle;
extern KALVOR_EXPORT QSemaphore* sem_DDSSendToApp;
extern KALVOR_EXPORT QSemaphore* semBID_DDSSendbyPeriod;
extern KALVOR_EXPORT QSemaphore* semBID_TimingSet;
extern KALVOR_EXPORT QSemaphore* semCID_ErrorHandle;

// Counters kept for hosts that link them; the service reads none of them.
extern KALVOR_EXPORT uint_32 g_iSendByPeriodMsgFlag;
extern KALVOR_EXPORT uint_32 g_iDDSBigBuff_SendSaveIndex;
extern KALVOR_EXPORT uint_32 g_iDDSBigBuff_SendIndex;
extern KALVOR_EXPORT uint_32 g_iDDSBigBuff_RcvSaveIndex;
extern KALVOR_EXPORT uint_32 g_iDDSBigBuff_RcvIndex;
extern KALVOR_EXPORT uint_32 g_iDDSSysStatusSendSaveIndex;
extern KALVOR_EXPORT uint_32 g_iDDSSysStatusSendIndex;
extern KALVOR_EXPORT uint_32 g_iDDSSysStatusRcvSaveIndex;
extern KALVOR_EXPORT uint_32 g_iDDSSysStatusRcvIndex;
extern KALVOR_EXPORT uint_32 g_iDDSSendSaveIndex;
extern KALVOR_EXPORT uint_32 g_iDDSSendIndex;
extern KALVOR_EXPORT uint_32 g_iDDSRcvSaveIndex;
extern KALVOR_EXPORT uint_32 g_iDDSRcvIndex;
extern KALVOR_EXPORT uint_32 g_iMyDDSRcvEnableFlag;
extern KALVOR_EXPORT uint_32 g_iMySysTimerIsrEnable;
extern KALVOR_EXPORT uint_32 g_iMySysTimerCnt;
extern KALVOR_EXPORT uint_16 g_iRJRunStateS;
extern KALVOR_EXPORT uint_16 g_iRJHeartS;
extern KALVOR_EXPORT int_32 g_iMySysTimerRate;

// Sample repeat switch: 0 pauses a card's sample sender after the first frame
// it writes, 1 repeats the rows every period. The load-HG order sets it; 0 at
// start.
extern KALVOR_EXPORT std::atomic<unsigned int> HG_SEND_TIMES;

class KALVOR_EXPORT Kalvor {
public:
    // The calling thread becomes the owner thread: the service is built there.
    Kalvor();
    // As quit().
    ~Kalvor();

    Kalvor(const Kalvor&) = delete;
    Kalvor& operator=(const Kalvor&) = delete;

    // Makes the process's Qt application object on the calling thread (once
    // per process). mt 2: then runs its event loop here until quit() (from
    // another thread) ends it. mt 1: returns at once; the calling thread must
    // process Qt events itself (init_board does while it waits).
    void run(int mt);

    // Any thread, any time while the service object exists; null switches the
    // callback off. A callback registered before init_board takes effect at
    // start-up.
    void RegisterDataCallback(DataCallback callback);
    void RegisterCardStateCallback(CardStateCallback callback);
    void RegisterServiceStateCallback(ServiceStateCallback callback);

    // Starts the service once per object and posts the order to load the
    // schedule. 0 started; -1 refused (no application object, null texts,
    // another instance running, a service already running or shut down) or
    // the card configuration "../es_table/ext.xlsx" could not be read; -3 the
    // start-up failed on an exception. A failed start leaves nothing running,
    // and init_board may be called again. Returns once the owner thread has run
    // the start-up.
    int init_board(const char* localip, const char* groupip, uint16_t groupport);

    // Posts data for a card (card number tte_index): data_type 1 a best-effort
    // message (port 256), 2 a message on the route of VL vl_id, any other a
    // command for VL vl_id. 0 posted; -1 no running service, data_buff null,
    // data_len negative, vl_id outside 0 to 0xFFFF, no route for the VL, or
    // the service's queue to the cards full.
    // Any thread.
    int start_send(int tte_index, int vl_id, int data_type, char* data_buff, int data_len);

    // Order posters; the orders act on every card. 0 posted; -1 no running
    // service (set_dmamode still keeps mode for card index tte_index - 1, 1 to
    // 8, for the next start-up), the service's queue to the cards full even
    // for orders, or, for load_config, a type other than 1 to 4 (1 and 4
    // schedule, 2 TT, 3 HG). Any thread.
    int set_mode(int tte_index, int mode, int card1, int card2);
    int set_redunmode(int tte_index, int mode);
    int set_dmamode(int tte_index, int mode);
    int load_config(int tte_index, int type);

    // Stops every thread of the service and releases it; afterwards the
    // object holds no service. Never from a callback or another thread of the
    // service. Repeated calls do nothing.
    void quit();

    // Direct card calls, straight to the card driver library; they do not use
    // the service and may be made at any time. A null data pointer is refused
    // with the library's failure result 0.
    device_t tte_open_card(uint32_t vendor_id, uint32_t device_id, uint32_t board_id);
    void close_card(device_t hdev);
    device_t reset_card(device_t hdev);
    uint32_t write_dword(device_t hdev, uint32_t address, uint32_t value);
    uint32_t read_dword(device_t hdev, uint32_t address, uint32_t* value);
    uint32_t SendData(device_t hdev, void* pData, uint32_t len, uint32_t DmaDdrSize, uint32_t ddrSize);
    uint32_t SendData32(device_t hdev, uint32_t pData, uint32_t offset, uint32_t ddrSize);
    uint32_t RecvData(device_t hdev, void* pData, uint32_t len, uint32_t DmaDdrSize, uint32_t ddrSize);
    uint32_t RecvData32(device_t hdev, uint32_t* pData, uint32_t offset, uint32_t ddrSize);

private:
    friend class KalvorPrivate;
    std::atomic<KalvorPrivate*> m_ptr;
};

#endif
