// The monitor flow state, the one in use: decodes each application message and
// hands it to the order handling or to the routing of messages, commands and
// video, all on the flow-control thread.
#ifndef CONTROL_FLOWMONITORSTATE_H
#define CONTROL_FLOWMONITORSTATE_H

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

public slots:
    void processMessage(const QByteArray& message) override;

public:
    quint32 m_u32RecvCount = 0;  // type-7 messages taken
};

#endif
