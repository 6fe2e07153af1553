/*
 * Adapts TTEOrderData to Fast DDS through the same topic_payload helpers as the other PubSub
 * types. Unlike them, it declares the type bounded and plain and can build a sample in memory it
 * is given.
 */
#include "protocol/TTEOrderDataPubSubTypes.h"

#include <new>

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

TTEOrderDataPubSubType::TTEOrderDataPubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTEOrderData>()) {
    setName("TTEOrderData");
    m_typeSize = topic_payload::typeSize<TTEOrderData>();
    m_isGetKeyDefined = TTEOrderData::isKeyDefined();
}

TTEOrderDataPubSubType::~TTEOrderDataPubSubType() {
    delete[] m_keyBuffer;
}

bool TTEOrderDataPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTEOrderData>(data, payload);
}

bool TTEOrderDataPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTEOrderData>(payload, data);
}

std::function<uint32_t()> TTEOrderDataPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTEOrderData>(data);
}

void* TTEOrderDataPubSubType::createData() {
    return new TTEOrderData();
}

void TTEOrderDataPubSubType::deleteData(void* data) {
    delete static_cast<TTEOrderData*>(data);
}

bool TTEOrderDataPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

// True because every TTEOrderData takes exactly 8 bytes on the wire.
bool TTEOrderDataPubSubType::is_bounded() const {
    return true;
}

// Plain is backed by the layout checks in TTEOrderData's constructor.
bool TTEOrderDataPubSubType::is_plain() const {
    return true;
}

// Placement-new default-constructs a zeroed record in the caller's memory, which must hold at
// least 8 suitably aligned bytes; nothing is allocated or freed here.
bool TTEOrderDataPubSubType::construct_sample(void* memory) const {
    new (memory) TTEOrderData();
    return true;
}
