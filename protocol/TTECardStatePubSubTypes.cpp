/*
 * Adapts TTECardStateElement and TTECardState to Fast DDS's TopicDataType interface, with one
 * adapter class of identical shape for each. Each constructor sets the registered name, the type
 * size and the key flag, and allocates a key buffer that the destructor frees. Serialization and
 * sizing are passed to the topic_payload templates for the matching type. Fast DDS creates and
 * destroys samples through createData and deleteData, which cast the untyped pointer back to the
 * concrete type.
 */
#include "protocol/TTECardStatePubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// This object owns m_keyBuffer and releases it with delete[]; copying is deleted so two adapters
// never free the same buffer.
TTECardStateElementPubSubType::TTECardStateElementPubSubType()
    : m_keyBuffer(topic_payload::newKeyBuffer<TTECardStateElement>()) {
    setName("TTECardStateElement");
    m_typeSize = topic_payload::typeSize<TTECardStateElement>();
    // Copies the type's false key flag, which getKey later returns.
    m_isGetKeyDefined = TTECardStateElement::isKeyDefined();
}

TTECardStateElementPubSubType::~TTECardStateElementPubSubType() {
    delete[] m_keyBuffer;
}

bool TTECardStateElementPubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTECardStateElement>(data, payload);
}

bool TTECardStateElementPubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTECardStateElement>(payload, data);
}

std::function<uint32_t()> TTECardStateElementPubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTECardStateElement>(data);
}

// Fast DDS must pass this pointer back to deleteData on this same adapter, because the cast there
// assumes a TTECardStateElement.
void* TTECardStateElementPubSubType::createData() {
    return new TTECardStateElement();
}

void TTECardStateElementPubSubType::deleteData(void* data) {
    delete static_cast<TTECardStateElement*>(data);
}

bool TTECardStateElementPubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTECardStateElementPubSubType::is_bounded() const {
    return false;
}

// False because the sample holds a std::string, so its bytes cannot be copied as they lie in
// memory.
bool TTECardStateElementPubSubType::is_plain() const {
    return false;
}

// False tells Fast DDS that no sample was built in the given memory.
bool TTECardStateElementPubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}

TTECardStatePubSubType::TTECardStatePubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTECardState>()) {
    setName("TTECardState");
    m_typeSize = topic_payload::typeSize<TTECardState>();
    m_isGetKeyDefined = TTECardState::isKeyDefined();
}

TTECardStatePubSubType::~TTECardStatePubSubType() {
    delete[] m_keyBuffer;
}

bool TTECardStatePubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTECardState>(data, payload);
}

bool TTECardStatePubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTECardState>(payload, data);
}

std::function<uint32_t()> TTECardStatePubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTECardState>(data);
}

void* TTECardStatePubSubType::createData() {
    return new TTECardState();
}

void TTECardStatePubSubType::deleteData(void* data) {
    delete static_cast<TTECardState*>(data);
}

// Returns the false flag copied from TTECardState::isKeyDefined in the constructor.
bool TTECardStatePubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

bool TTECardStatePubSubType::is_bounded() const {
    return false;
}

// Not plain for the same reason: each of the eight elements holds a std::string.
bool TTECardStatePubSubType::is_plain() const {
    return false;
}

bool TTECardStatePubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}
