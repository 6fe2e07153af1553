/*
 * Adapts TTECmdData to Fast DDS as a TopicDataType registered under the name TTECmdData, passing
 * sizing and serialization to the topic_payload templates. The constructor allocates a key buffer
 * that the destructor frees, and samples made by createData must be freed by deleteData on the
 * same adapter.
 */
#include "protocol/TTECmdDataPubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

TTECmdDataPubSubType::TTECmdDataPubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTECmdData>()) {
    setName("TTECmdData");
    m_typeSize = topic_payload::typeSize<TTECmdData>();
    m_isGetKeyDefined = TTECmdData::isKeyDefined();
}

TTECmdDataPubSubType::~TTECmdDataPubSubType() {
    delete[] m_keyBuffer;
}

bool TTECmdDataPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTECmdData>(data, payload);
}

bool TTECmdDataPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTECmdData>(payload, data);
}

std::function<uint32_t()> TTECmdDataPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTECmdData>(data);
}

void* TTECmdDataPubSubType::createData() {
    return new TTECmdData();
}

void TTECmdDataPubSubType::deleteData(void* data) {
    delete static_cast<TTECmdData*>(data);
}

// Returns the false flag copied from TTECmdData::isKeyDefined in the constructor.
bool TTECmdDataPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTECmdDataPubSubType::is_bounded() const {
    return false;
}

// Not plain because vlid and data_content are std::string members.
bool TTECmdDataPubSubType::is_plain() const {
    return false;
}

bool TTECmdDataPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}
