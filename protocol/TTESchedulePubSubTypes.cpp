/*
 * Connects TTEScheduleElement and TTESchedule to Fast DDS through its TopicDataType interface.
 * Each constructor sets the registered name, takes the size bound from topic_payload::typeSize,
 * and caches the key flag from the record's isKeyDefined, which is false for both. Payload
 * conversion and size providers forward to topic_payload templates instantiated for the record
 * type, so a change to encoding belongs in the record's own serialize and deserialize.
 */
#include "protocol/TTESchedulePubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

TTEScheduleElementPubSubType::TTEScheduleElementPubSubType()
    : m_keyBuffer(topic_payload::newKeyBuffer<TTEScheduleElement>()) {
    setName("TTEScheduleElement");
    m_typeSize = topic_payload::typeSize<TTEScheduleElement>();
    m_isGetKeyDefined = TTEScheduleElement::isKeyDefined();
}

TTEScheduleElementPubSubType::~TTEScheduleElementPubSubType() {
    // Releases the buffer taken from topic_payload::newKeyBuffer in the initializer list.
    delete[] m_keyBuffer;
}

bool TTEScheduleElementPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTEScheduleElement>(data, payload);
}

bool TTEScheduleElementPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTEScheduleElement>(payload, data);
}

std::function<uint32_t()> TTEScheduleElementPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTEScheduleElement>(data);
}

void* TTEScheduleElementPubSubType::createData() {
    return new TTEScheduleElement();
}

void TTEScheduleElementPubSubType::deleteData(void* data) {
    // The cast must match createData's type so the right destructor runs.
    delete static_cast<TTEScheduleElement*>(data);
}

bool TTEScheduleElementPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    // The cached flag is false because TTEScheduleElement::isKeyDefined is false.
    return m_isGetKeyDefined;
}

bool TTEScheduleElementPubSubType::is_bounded() const {
    return false;
}

bool TTEScheduleElementPubSubType::is_plain() const {
    return false;
}

bool TTEScheduleElementPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    // Returns false without touching memory, so no in-place construction takes place.
    return false;
}

TTESchedulePubSubType::TTESchedulePubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTESchedule>()) {
    setName("TTESchedule");
    m_typeSize = topic_payload::typeSize<TTESchedule>();
    m_isGetKeyDefined = TTESchedule::isKeyDefined();
}

TTESchedulePubSubType::~TTESchedulePubSubType() {
    // Frees the key buffer from the constructor.
    delete[] m_keyBuffer;
}

bool TTESchedulePubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTESchedule>(data, payload);
}

bool TTESchedulePubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTESchedule>(payload, data);
}

std::function<uint32_t()> TTESchedulePubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTESchedule>(data);
}

void* TTESchedulePubSubType::createData() {
    return new TTESchedule();
}

void TTESchedulePubSubType::deleteData(void* data) {
    delete static_cast<TTESchedule*>(data);
}

bool TTESchedulePubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    // The result is false: TTESchedule::isKeyDefined returns false and nothing changes the flag
    // later.
    return m_isGetKeyDefined;
}

bool TTESchedulePubSubType::is_bounded() const {
    return false;
}

bool TTESchedulePubSubType::is_plain() const {
    return false;
}

bool TTESchedulePubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    // As for the element type, memory is ignored and false is returned.
    return false;
}
