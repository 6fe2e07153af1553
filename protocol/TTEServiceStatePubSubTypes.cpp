/*
 * Adapts TTEServiceState to Fast DDS as the topic type named "TTEServiceState". Payload encoding,
 * decoding and sizing go to the topic_payload templates, and samples are made with new and freed
 * with delete. The key buffer made in the constructor is owned here until delete[] frees it. The
 * type is declared bounded and plain, so construct_sample may build a sample in memory the caller
 * supplies.
 */
#include "protocol/TTEServiceStatePubSubTypes.h"

#include <new>

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

TTEServiceStatePubSubType::TTEServiceStatePubSubType()
    : m_keyBuffer(topic_payload::newKeyBuffer<TTEServiceState>()) {
    setName("TTEServiceState");
    m_typeSize = topic_payload::typeSize<TTEServiceState>();
    m_isGetKeyDefined = TTEServiceState::isKeyDefined();
}

TTEServiceStatePubSubType::~TTEServiceStatePubSubType() {
    delete[] m_keyBuffer;
}

bool TTEServiceStatePubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTEServiceState>(data, payload);
}

bool TTEServiceStatePubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTEServiceState>(payload, data);
}

std::function<uint32_t()> TTEServiceStatePubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTEServiceState>(data);
}

void* TTEServiceStatePubSubType::createData() {
    return new TTEServiceState();
}

void TTEServiceStatePubSubType::deleteData(void* data) {
    delete static_cast<TTEServiceState*>(data);
}

bool TTEServiceStatePubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    // Returns the flag copied from isKeyDefined at construction, so the answer follows the data
    // type.
    return m_isGetKeyDefined;
}

bool TTEServiceStatePubSubType::is_bounded() const {
    return true;
}

bool TTEServiceStatePubSubType::is_plain() const {
    return true;
}

bool TTEServiceStatePubSubType::construct_sample(void* memory) const {
    // Placement new needs room and alignment for one TTEServiceState in caller-owned memory;
    // nothing here destroys that object.
    new (memory) TTEServiceState();
    return true;
}
