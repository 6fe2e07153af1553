/*
 * Adapts TTETTElement and TTETTData to Fast DDS as topic types named after the classes. Both
 * adapters follow one pattern: payload work goes to the topic_payload templates, and samples are
 * made with new and freed with delete through their own static type. Both declare their type
 * unbounded and not plain, since the strings and the list have no fixed size, and both decline to
 * build samples in place.
 */
#include "protocol/TTETTDataPubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

TTETTElementPubSubType::TTETTElementPubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTETTElement>()) {
    // This is the type name Fast DDS matches between writers and readers of the type, so it must
    // agree on every side.
    setName("TTETTElement");
    m_typeSize = topic_payload::typeSize<TTETTElement>();
    m_isGetKeyDefined = TTETTElement::isKeyDefined();
}

TTETTElementPubSubType::~TTETTElementPubSubType() {
    // m_keyBuffer comes from newKeyBuffer in the constructor and is freed with delete[]; the
    // header deletes copying, so the buffer is never freed twice.
    delete[] m_keyBuffer;
}

bool TTETTElementPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTETTElement>(data, payload);
}

bool TTETTElementPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTETTElement>(payload, data);
}

std::function<uint32_t()> TTETTElementPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTETTElement>(data);
}

void* TTETTElementPubSubType::createData() {
    return new TTETTElement();
}

void TTETTElementPubSubType::deleteData(void* data) {
    // The pointer must come from this adapter's createData; deleting it through the TTETTElement
    // type runs the string destructors.
    delete static_cast<TTETTElement*>(data);
}

bool TTETTElementPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTETTElementPubSubType::is_bounded() const {
    return false;
}

bool TTETTElementPubSubType::is_plain() const {
    return false;
}

bool TTETTElementPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}

TTETTDataPubSubType::TTETTDataPubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTETTData>()) {
    setName("TTETTData");
    m_typeSize = topic_payload::typeSize<TTETTData>();
    m_isGetKeyDefined = TTETTData::isKeyDefined();
}

TTETTDataPubSubType::~TTETTDataPubSubType() {
    delete[] m_keyBuffer;
}

bool TTETTDataPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTETTData>(data, payload);
}

bool TTETTDataPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTETTData>(payload, data);
}

std::function<uint32_t()> TTETTDataPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTETTData>(data);
}

void* TTETTDataPubSubType::createData() {
    return new TTETTData();
}

void TTETTDataPubSubType::deleteData(void* data) {
    delete static_cast<TTETTData*>(data);
}

bool TTETTDataPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTETTDataPubSubType::is_bounded() const {
    return false;
}

bool TTETTDataPubSubType::is_plain() const {
    return false;
}

bool TTETTDataPubSubType::construct_sample(void* memory) const {
    // Returns false without touching memory, since this type's strings and vector own heap storage
    // and are not built in caller-supplied memory.
    static_cast<void>(memory);
    return false;
}
