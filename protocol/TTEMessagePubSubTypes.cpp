/*
 * Adapts TTEMessage to Fast DDS's TopicDataType under the name "TTEMessage". createData and
 * deleteData own samples as heap TTEMessage objects. serialize, deserialize and the size provider
 * cast the untyped pointer and forward to the topic_payload templates for TTEMessage. The type has
 * no key and is reported as neither bounded nor plain, since vlid and msg vary in length.
 */
#include "protocol/TTEMessagePubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// The key buffer is owned here and freed once with delete[]; copying is deleted, so two owners
// never exist.
TTEMessagePubSubType::TTEMessagePubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTEMessage>()) {
    setName("TTEMessage");
    m_typeSize = topic_payload::typeSize<TTEMessage>();
    m_isGetKeyDefined = TTEMessage::isKeyDefined();
}

TTEMessagePubSubType::~TTEMessagePubSubType() {
    delete[] m_keyBuffer;
}

bool TTEMessagePubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTEMessage>(data, payload);
}

bool TTEMessagePubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTEMessage>(payload, data);
}

std::function<uint32_t()> TTEMessagePubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTEMessage>(data);
}

void* TTEMessagePubSubType::createData() {
    return new TTEMessage();
}

// data must come from createData, since it is deleted as a TTEMessage.
void TTEMessagePubSubType::deleteData(void* data) {
    delete static_cast<TTEMessage*>(data);
}

bool TTEMessagePubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTEMessagePubSubType::is_bounded() const {
    return false;
}

bool TTEMessagePubSubType::is_plain() const {
    return false;
}

bool TTEMessagePubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}
