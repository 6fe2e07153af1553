/*
 * Constructs a flow state that stores only pointers to the flow control's route, VL-to-driver, TT
 * and sample tables and its card list, with no QObject parent.
 */
#include "control/BaseFlowState.h"

BaseFlowState::BaseFlowState(QObject* /*parent*/, QMap<QString, StructTTEScheduleElement>* mapRouteTable,
                             QMap<QString, std::shared_ptr<TTEDriver> >* mapVlDriver,
                             QMap<QString, QVector<StructTTETTElement> >* mapTTData,
                             QMap<unsigned int, QVector<StructTTESampleElement> >* mapSampleData,
                             std::vector<std::shared_ptr<TTEDriver> >* pDriver)
    : QObject(nullptr),
      m_mapRouteTable(mapRouteTable),
      m_mapVlDriver(mapVlDriver),
      m_mapTTData(mapTTData),
      m_mapSampleData(mapSampleData),
      m_pDriver(pDriver) {}

// Default destruction frees nothing those pointers reach; only the state's own ext map and mutex
// go with it.
BaseFlowState::~BaseFlowState() = default;
