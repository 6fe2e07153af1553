// Order handling and routing of the monitor flow state.
#include "com/log.h"
#include "control/FlowMonitorState.h"

void FlowMonitorState::controlDriver(const StructTTEOrderData& order) {
    LOG_MSG("order %d not carried out yet", order.cmd);
}

void FlowMonitorState::sendMsgData(const StructTTEMessage& msg, const QByteArray& /*body*/) {
    LOG_MSG("message for card %d not routed yet", msg.tte_index);
}

void FlowMonitorState::sendCmdData(const StructTTECmdData& cmd) {
    LOG_MSG("command for vl %s not routed yet", cmd.vlid.toUtf8().constData());
}

void FlowMonitorState::sendVideoData(const StructTTEVideoData& video) {
    LOG_MSG("video for vl %s not routed yet", video.vlid.toUtf8().constData());
}
