/*
 * Adapts TTEVideoData to Fast DDS as the topic type named "TTEVideoData". Payload encoding,
 * decoding and sizing go to the topic_payload templates, and the key buffer made in the
 * constructor is owned here until the destructor frees it with delete[].
 */
#include "protocol/TTEVideoDataPubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

TTEVideoDataPubSubType::TTEVideoDataPubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTEVideoData>()) {
    setName("TTEVideoData");
    m_typeSize = topic_payload::typeSize<TTEVideoData>();
    m_isGetKeyDefined = TTEVideoData::isKeyDefined();
}

TTEVideoDataPubSubType::~TTEVideoDataPubSubType() {
    delete[] m_keyBuffer;
}

bool TTEVideoDataPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTEVideoData>(data, payload);
}

bool TTEVideoDataPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTEVideoData>(payload, data);
}

std::function<uint32_t()> TTEVideoDataPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTEVideoData>(data);
}

void* TTEVideoDataPubSubType::createData() {
    return new TTEVideoData();
}

void TTEVideoDataPubSubType::deleteData(void* data) {
    delete static_cast<TTEVideoData*>(data);
}

bool TTEVideoDataPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTEVideoDataPubSubType::is_bounded() const {
    // Unbounded and not plain because vlid and data_content are strings of any length, so
    // construct_sample declines and createData is how this adapter makes samples.
    return false;
}

bool TTEVideoDataPubSubType::is_plain() const {
    return false;
}

bool TTEVideoDataPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}
