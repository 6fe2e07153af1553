/*
 * Forwards every constructor argument unchanged to BaseFlowState.
 */
#include "control/FlowInteractiveState.h"

FlowInteractiveState::FlowInteractiveState(
    QObject* parent, QMap<QString, StructTTEScheduleElement>* mapRouteTable,
    QMap<QString, std::shared_ptr<TTEDriver> >* mapVlDriver,
    QMap<QString, QVector<StructTTETTElement> >* mapTTData,
    QMap<unsigned int, QVector<StructTTESampleElement> >* mapSampleData,
    std::vector<std::shared_ptr<TTEDriver> >* pDriver)
    : BaseFlowState(parent, mapRouteTable, mapVlDriver, mapTTData, mapSampleData, pDriver) {}

// The body is empty, so an entry taken from the queue in this state is consumed and acted on by no
// one.
void FlowInteractiveState::processMessage(const QByteArray& /*message*/) {}
