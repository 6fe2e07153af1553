// A flow state: what the flow-control thread does with each application
// message. The state points to the flow control's tables and card list and
// owns only its extension map and send type.
#ifndef CONTROL_BASEFLOWSTATE_H
#define CONTROL_BASEFLOWSTATE_H

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>
#include <mutex>
#include <vector>

#include "protocol/protocol.h"

class TTEDriver;

class BaseFlowState : public QObject {
    Q_OBJECT
public:
    // parent is ignored: a state is owned by its flow control, never by a QObject parent.
    BaseFlowState(QObject* parent, QMap<QString, StructTTEScheduleElement>* mapRouteTable,
                  QMap<QString, std::shared_ptr<TTEDriver> >* mapVlDriver,
                  QMap<QString, QVector<StructTTETTElement> >* mapTTData,
                  QMap<unsigned int, QVector<StructTTESampleElement> >* mapSampleData,
                  std::vector<std::shared_ptr<TTEDriver> >* pDriver);
    ~BaseFlowState() override;

signals:
    void stateChanged(int newState);

public slots:
    // Handles one application message; runs on the flow-control thread only.
    virtual void processMessage(const QByteArray& message) = 0;

public:
    QMap<QString, StructTTEScheduleElement>* m_mapRouteTable;
    QMap<QString, std::shared_ptr<TTEDriver> >* m_mapVlDriver;
    QMap<QString, QVector<StructTTETTElement> >* m_mapTTData;
    QMap<unsigned int, QVector<StructTTESampleElement> >* m_mapSampleData;
    QMap<QString, StructTTEExtScheduleElement> m_mapExtSchedule;
    std::vector<std::shared_ptr<TTEDriver> >* m_pDriver;
    int m_send_type = 0;  // 0 none, 1 TT senders, 2 sample senders

    // Guards the flow control's route, TT, sample and VL-to-driver tables. The
    // flow-control thread, their only writer, holds it just to swap a rebuilt
    // table in; a reader on another thread holds it for its lookup. The flow
    // control hands its own lock to the state it installs; a state built on its
    // own uses a lock of its own. Never held while another lock is taken.
    std::mutex* m_tablesMutex = &m_ownTablesMutex;

private:
    std::mutex m_ownTablesMutex;
};

#endif
