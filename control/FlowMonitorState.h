// The monitor flow state, the one in use: decodes each application message and
// hands it to the order handling or to the routing of messages, commands and
// video, all on the flow-control thread.
#ifndef CONTROL_FLOWMONITORSTATE_H
#define CONTROL_FLOWMONITORSTATE_H

#include <cstdint>

#include "com/LogRepeatLimit.h"
#include "control/BaseFlowState.h"

class FlowMonitorState : public BaseFlowState {
    Q_OBJECT
public:
    FlowMonitorState(QObject* parent, QMap<QString, StructTTEScheduleElement>* mapRouteTable,
                     QMap<QString, std::shared_ptr<TTEDriver> >* mapVlDriver,
                     QMap<QString, QVector<StructTTETTElement> >* mapTTData,
                     QMap<unsigned int, QVector<StructTTESampleElement> >* mapSampleData,
                     std::vector<std::shared_ptr<TTEDriver> >* pDriver);

    // The handlers are virtual so that a test can stand in for the cards.
    virtual void controlDriver(const StructTTEOrderData& order);
    virtual void sendMsgData(const StructTTEMessage& msg, const QByteArray& body);
    virtual void sendCmdData(const StructTTECmdData& cmd);
    virtual void sendVideoData(const StructTTEVideoData& video);

    // Port and port type of a VL's route, for the exported send call: runs on
    // the host's thread. False, outputs unchanged, when the VL has no route or
    // its send port is not a 16-bit port number.
    bool getPortAndPortType(const QString& vlid, uint16_t& port, uint16_t& portType);

    // Workbook readers (control/WorkbookReaders) over the files in "../es_table/".
    bool ReadBaseScheduleFromFile(StructTTESchedule& tteSchedule);
    // Also rebuilds m_mapExtSchedule.
    bool ReadExtScheduleFromFile(StructTTESchedule& tteSchedule);
    void ReadScheduleFromFile(StructTTESchedule& tteSchedule);
    void ReadTTFromFile(StructTTETTData& tteTT);
    void ReadHGFromFile(StructTTESampleData& tteTT);

    // Load orders: read a workbook, rebuild the flow control's table and hand
    // every card its share. Each table, the flow control's and every card's,
    // is built aside and published whole.
    void LoadScheduleFile();
    void updateDriverSchedule();
    void LoadTTFile();
    void updateDriverTTData();
    void LoadHGFile();
    void updateDriverSampleData();

public slots:
    void processMessage(const QByteArray& message) override;

public:
    quint32 m_u32RecvCount = 0;  // type-7 messages taken
    // Type-7 messages refused by the routing: for a card number no configured
    // card has, and with an empty payload. Flow-control thread.
    uint64_t m_noCardRefused = 0;
    uint64_t m_emptyRefused = 0;
    // Lines of those refusals left out and not yet reported. Any thread.
    uint64_t noCardLinesPending() const { return m_noCardLines.unreported(); }
    uint64_t emptyLinesPending() const { return m_emptyLines.unreported(); }

private:
    common::LogRepeatLimit m_noCardLines;
    common::LogRepeatLimit m_emptyLines;
};

#endif
