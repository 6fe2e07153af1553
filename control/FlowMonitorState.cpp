/*
 * Dispatches one application message by the type in its header. The body is decoded into an order,
 * command, video or plain message struct and handed to the matching virtual handler. Orders go to
 * controlDriver, commands and video to the card mapped to their VL, and plain messages to the
 * card-number routing in sendMsgData. Any other type is dropped without a log line.
 */
#include "control/FlowMonitorState.h"

#include "com/log.h"
#include "protocol/queue_codec.h"

FlowMonitorState::FlowMonitorState(QObject* parent, QMap<QString, StructTTEScheduleElement>* mapRouteTable,
                                   QMap<QString, std::shared_ptr<TTEDriver> >* mapVlDriver,
                                   QMap<QString, QVector<StructTTETTElement> >* mapTTData,
                                   QMap<unsigned int, QVector<StructTTESampleElement> >* mapSampleData,
                                   std::vector<std::shared_ptr<TTEDriver> >* pDriver)
    : BaseFlowState(parent, mapRouteTable, mapVlDriver, mapTTData, mapSampleData, pDriver) {}

void FlowMonitorState::processMessage(const QByteArray& message) {
    // msg_len is the writer's business; only the type decides.
    const quint32 msgType = decodeMsgHeader(message).msg_type;
    const QByteArray body = appMessageBody(message);
    switch (msgType) {
        case MSG_TYPE_TTE_CMD:
            sendCmdData(decodeCmdBody(body));
            break;
        case MSG_TYPE_TTE_VIDEO: {
            const StructTTEVideoData video = decodeVideoBody(body);
            LOG_MSG("recive message.  ==================== FlowMonitorState vlid[%s] ===============",
                    video.vlid.toUtf8().constData());
            LOG_MSG("recive message.  ==================== MSG_TYPE_TTE_CMD data_content[%s] ===============",
                    video.data_content.toUtf8().constData());
            sendVideoData(video);
            break;
        }
        // The order fields are logged before controlDriver acts, so even codes it ignores leave a
        // trace.
        case MSG_TYPE_TTE_ORDER: {
            const StructTTEOrderData order = decodeOrderBody(body);
            LOG_MSG("recive message.  ==================== FlowMonitorState cmd[%d] ===============",
                    order.cmd);
            LOG_MSG("recive message.  ==================== FlowMonitorState parma1[%d] ===============",
                    order.param1);
            LOG_MSG("recive message.  ==================== FlowMonitorState parma2[%d] ===============",
                    order.param2);
            LOG_MSG("recive message.  ==================== FlowMonitorState parma3[%d] ===============",
                    order.param3);
            controlDriver(order);
            break;
        }
        case MSG_TYPE_TTE_MESSAGE:
            // Counted before the routing, so messages that sendMsgData then refuses for an empty
            // payload or an unknown card are counted too.
            ++m_u32RecvCount;
            // body is passed along, but sendMsgData does not use it.
            sendMsgData(decodeMessageBody(body), body);
            break;
        default:
            // Lists (2, 3, 4) and unknown types are not for this state.
            break;
    }
}
