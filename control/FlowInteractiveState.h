// The interactive flow state: takes no action on any message.
#ifndef CONTROL_FLOWINTERACTIVESTATE_H
#define CONTROL_FLOWINTERACTIVESTATE_H

#include "control/BaseFlowState.h"

// Installed by the flow control for state code 2; it shares the monitor state's tables and card
// list but touches none of them.
class FlowInteractiveState : public BaseFlowState {
    Q_OBJECT
public:
    // All pointers pass through unchanged; the flow control then points m_tablesMutex at its own
    // lock.
    FlowInteractiveState(QObject* parent, QMap<QString, StructTTEScheduleElement>* mapRouteTable,
                         QMap<QString, std::shared_ptr<TTEDriver> >* mapVlDriver,
                         QMap<QString, QVector<StructTTETTElement> >* mapTTData,
                         QMap<unsigned int, QVector<StructTTESampleElement> >* mapSampleData,
                         std::vector<std::shared_ptr<TTEDriver> >* pDriver);

public slots:
    // Ignores every message, orders included.
    void processMessage(const QByteArray& message) override;
};

#endif
