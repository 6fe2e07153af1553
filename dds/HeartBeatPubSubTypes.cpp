/*
 * Adapts HeartBeat to Fast DDS's type support. Payload encoding, decoding and the size provider
 * are handed to the topic_payload templates instantiated for HeartBeat, and samples are created
 * and freed as heap HeartBeat objects. The type reports no key, says it is neither bounded nor
 * plain, and does not construct samples in place.
 */
#include "dds/HeartBeatPubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// This object owns the key buffer and releases it with delete[] in the destructor. The name, size
// and key flag set here are what Fast DDS reads from the type.
HeartBeatPubSubType::HeartBeatPubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<HeartBeat>()) {
    setName("HeartBeat");
    m_typeSize = topic_payload::typeSize<HeartBeat>();
    m_isGetKeyDefined = HeartBeat::isKeyDefined();
}

HeartBeatPubSubType::~HeartBeatPubSubType() {
    delete[] m_keyBuffer;
}

bool HeartBeatPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<HeartBeat>(data, payload);
}

bool HeartBeatPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<HeartBeat>(payload, data);
}

std::function<uint32_t()> HeartBeatPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<HeartBeat>(data);
}

void* HeartBeatPubSubType::createData() {
    return new HeartBeat();
}

// data must come from createData, because it is deleted as a HeartBeat.
void HeartBeatPubSubType::deleteData(void* data) {
    delete static_cast<HeartBeat*>(data);
}

bool HeartBeatPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    // Returns m_isGetKeyDefined, which is false because the constructor takes it from
    // HeartBeat::isKeyDefined.
    return m_isGetKeyDefined;
}

bool HeartBeatPubSubType::is_bounded() const {
    return false;
}

bool HeartBeatPubSubType::is_plain() const {
    return false;
}

bool HeartBeatPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    // Returning false leaves memory untouched and tells the caller that no sample was built there.
    return false;
}
