/*
 * Connects TTESampleElement and TTESampleData to Fast DDS through its TopicDataType interface.
 * Each constructor sets the registered name. It takes the type size from topic_payload::typeSize
 * and the key flag from the sample type's isKeyDefined, and takes a key buffer that the destructor
 * frees with delete[]. Serialize, deserialize and size queries all forward to topic_payload
 * templates instantiated for the matching sample type, so the two classes differ only in that type
 * argument. A pointer from createData must go back to deleteData on the same class, because
 * deleteData casts it to that class's sample type before deleting.
 */
#include "protocol/TTESampleDataPubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

TTESampleElementPubSubType::TTESampleElementPubSubType()
    : m_keyBuffer(topic_payload::newKeyBuffer<TTESampleElement>()) {
    setName("TTESampleElement");
    m_typeSize = topic_payload::typeSize<TTESampleElement>();
    m_isGetKeyDefined = TTESampleElement::isKeyDefined();
}

TTESampleElementPubSubType::~TTESampleElementPubSubType() {
    // Releases the buffer the constructor took from topic_payload::newKeyBuffer for this type.
    delete[] m_keyBuffer;
}

bool TTESampleElementPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTESampleElement>(data, payload);
}

bool TTESampleElementPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTESampleElement>(payload, data);
}

std::function<uint32_t()> TTESampleElementPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTESampleElement>(data);
}

void* TTESampleElementPubSubType::createData() {
    return new TTESampleElement();
}

void TTESampleElementPubSubType::deleteData(void* data) {
    // The cast must name the same type createData allocated, or the wrong destructor runs.
    delete static_cast<TTESampleElement*>(data);
}

bool TTESampleElementPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    // The result is only the flag cached from TTESampleElement::isKeyDefined in the constructor.
    return m_isGetKeyDefined;
}

bool TTESampleElementPubSubType::is_bounded() const {
    return false;
}

bool TTESampleElementPubSubType::is_plain() const {
    return false;
}

bool TTESampleElementPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    // Reports that no sample is built in caller-provided memory; memory is left untouched.
    return false;
}

TTESampleDataPubSubType::TTESampleDataPubSubType()
    : m_keyBuffer(topic_payload::newKeyBuffer<TTESampleData>()) {
    setName("TTESampleData");
    m_typeSize = topic_payload::typeSize<TTESampleData>();
    m_isGetKeyDefined = TTESampleData::isKeyDefined();
}

TTESampleDataPubSubType::~TTESampleDataPubSubType() {
    delete[] m_keyBuffer;
}

bool TTESampleDataPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTESampleData>(data, payload);
}

bool TTESampleDataPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTESampleData>(payload, data);
}

std::function<uint32_t()> TTESampleDataPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTESampleData>(data);
}

void* TTESampleDataPubSubType::createData() {
    return new TTESampleData();
}

void TTESampleDataPubSubType::deleteData(void* data) {
    delete static_cast<TTESampleData*>(data);
}

bool TTESampleDataPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    // As above, the answer comes only from the flag cached from TTESampleData::isKeyDefined at
    // construction.
    return m_isGetKeyDefined;
}

bool TTESampleDataPubSubType::is_bounded() const {
    return false;
}

bool TTESampleDataPubSubType::is_plain() const {
    return false;
}

bool TTESampleDataPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    // No in-place construction: memory is ignored and false is returned.
    return false;
}
