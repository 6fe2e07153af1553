/*
 * Adapts TTELog to Fast DDS's TopicDataType interface under the name "TTELog". createData and
 * deleteData own samples as heap TTELog objects. serialize, deserialize and the size provider cast
 * the untyped pointer and forward to the topic_payload templates for TTELog. The type has no key
 * and reports itself neither bounded nor plain, because msg varies in length.
 */
#include "protocol/TTELogPubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// The key buffer from topic_payload is owned here and freed once with delete[] in the destructor;
// the deleted copy operations keep a second owner from existing.
TTELogPubSubType::TTELogPubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTELog>()) {
    setName("TTELog");
    m_typeSize = topic_payload::typeSize<TTELog>();
    m_isGetKeyDefined = TTELog::isKeyDefined();
}

TTELogPubSubType::~TTELogPubSubType() {
    delete[] m_keyBuffer;
}

bool TTELogPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTELog>(data, payload);
}

bool TTELogPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTELog>(payload, data);
}

std::function<uint32_t()> TTELogPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTELog>(data);
}

void* TTELogPubSubType::createData() {
    return new TTELog();
}

void TTELogPubSubType::deleteData(void* data) {
    delete static_cast<TTELog*>(data);
}

// Returns the value cached from TTELog::isKeyDefined in the constructor, which is false.
bool TTELogPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTELogPubSubType::is_bounded() const {
    return false;
}

bool TTELogPubSubType::is_plain() const {
    return false;
}

bool TTELogPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}
