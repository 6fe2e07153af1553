/*
 * Adapts TTERcvRawData to Fast DDS's TopicDataType under "TTERcvRawData". It creates and deletes
 * samples on the heap and forwards serialize, deserialize and the size provider to the
 * topic_payload templates for that type. It has no key and reports itself neither bounded nor
 * plain, because the byte sequence varies in length.
 */
#include "protocol/TTERcvRawDataPubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// The key buffer is owned here and freed once with delete[] in the destructor; the deleted copy
// operations keep a second owner from existing.
TTERcvRawDataPubSubType::TTERcvRawDataPubSubType()
    : m_keyBuffer(topic_payload::newKeyBuffer<TTERcvRawData>()) {
    setName("TTERcvRawData");
    m_typeSize = topic_payload::typeSize<TTERcvRawData>();
    m_isGetKeyDefined = TTERcvRawData::isKeyDefined();
}

TTERcvRawDataPubSubType::~TTERcvRawDataPubSubType() {
    delete[] m_keyBuffer;
}

bool TTERcvRawDataPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTERcvRawData>(data, payload);
}

bool TTERcvRawDataPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTERcvRawData>(payload, data);
}

std::function<uint32_t()> TTERcvRawDataPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTERcvRawData>(data);
}

void* TTERcvRawDataPubSubType::createData() {
    return new TTERcvRawData();
}

void TTERcvRawDataPubSubType::deleteData(void* data) {
    delete static_cast<TTERcvRawData*>(data);
}

// Returns the value cached in the constructor, which is false for this type.
bool TTERcvRawDataPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTERcvRawDataPubSubType::is_bounded() const {
    return false;
}

bool TTERcvRawDataPubSubType::is_plain() const {
    return false;
}

bool TTERcvRawDataPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}
