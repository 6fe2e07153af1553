/*
 * Adapts TTEFrame, TTERcvRawMessage and TTERcvRawMessageQueue to Fast DDS by giving each one a
 * TopicDataType of the same shape. Serializing, deserializing, size reporting and key-buffer
 * allocation go to the topic_payload templates for the matching type, so each adapter only picks
 * the type and owns its key buffer. Samples travel as void pointers. createData allocates the
 * concrete type, and deleteData casts back to that type before deleting, so a pointer must go back
 * to the adapter that made it.
 */
#include "protocol/TTERcvRawMessageQueuePubSubTypes.h"

#include "protocol/topic_payload.h"

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// Takes ownership of the buffer from newKeyBuffer, which the destructor frees with delete[].
// Copying is deleted in the header, so two adapters never free the same buffer. The string passed
// to setName is the name Fast DDS registers the type under. m_isGetKeyDefined caches isKeyDefined
// once, so getKey never asks again.
TTEFramePubSubType::TTEFramePubSubType() : m_keyBuffer(topic_payload::newKeyBuffer<TTEFrame>()) {
    setName("TTEFrame");
    m_typeSize = topic_payload::typeSize<TTEFrame>();
    m_isGetKeyDefined = TTEFrame::isKeyDefined();
}

TTEFramePubSubType::~TTEFramePubSubType() {
    delete[] m_keyBuffer;
}

bool TTEFramePubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTEFrame>(data, payload);
}

bool TTEFramePubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTEFrame>(payload, data);
}

std::function<uint32_t()> TTEFramePubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTEFrame>(data);
}

void* TTEFramePubSubType::createData() {
    return new TTEFrame();
}

// The cast has to name the type that createData allocated, because deleting through a plain void
// pointer is undefined and would not run the destructor of the frame's vectors.
void TTEFramePubSubType::deleteData(void* data) {
    delete static_cast<TTEFrame*>(data);
}

// Computes no key: data, handle and force_md5 are all ignored, so the handle keeps whatever it
// held before. The result is only what isKeyDefined reported when the adapter was built.
bool TTEFramePubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

// TTEFrame holds std::vector members whose lengths vary per sample, so no fixed upper size exists
// and its bytes cannot be copied as one block; is_plain reports false for the same reason.
bool TTEFramePubSubType::is_bounded() const {
    return false;
}

bool TTEFramePubSubType::is_plain() const {
    return false;
}

// Leaves memory untouched and returns false, reporting that no sample was built in place there.
bool TTEFramePubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}

// Same setup as the TTEFrame adapter: the key buffer is owned until the destructor's delete[], and
// the key flag is cached from TTERcvRawMessage::isKeyDefined.
TTERcvRawMessagePubSubType::TTERcvRawMessagePubSubType()
    : m_keyBuffer(topic_payload::newKeyBuffer<TTERcvRawMessage>()) {
    setName("TTERcvRawMessage");
    m_typeSize = topic_payload::typeSize<TTERcvRawMessage>();
    m_isGetKeyDefined = TTERcvRawMessage::isKeyDefined();
}

TTERcvRawMessagePubSubType::~TTERcvRawMessagePubSubType() {
    delete[] m_keyBuffer;
}

bool TTERcvRawMessagePubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTERcvRawMessage>(data, payload);
}

bool TTERcvRawMessagePubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTERcvRawMessage>(payload, data);
}

std::function<uint32_t()> TTERcvRawMessagePubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTERcvRawMessage>(data);
}

void* TTERcvRawMessagePubSubType::createData() {
    return new TTERcvRawMessage();
}

// Accepts only pointers that came from this adapter's createData.
void TTERcvRawMessagePubSubType::deleteData(void* data) {
    delete static_cast<TTERcvRawMessage*>(data);
}

bool TTERcvRawMessagePubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

// TTERcvRawMessage holds a std::string and a TTEFrame of vectors, so its samples vary in size and
// are neither bounded nor plain.
bool TTERcvRawMessagePubSubType::is_bounded() const {
    return false;
}

bool TTERcvRawMessagePubSubType::is_plain() const {
    return false;
}

bool TTERcvRawMessagePubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}

TTERcvRawMessageQueuePubSubType::TTERcvRawMessageQueuePubSubType()
    : m_keyBuffer(topic_payload::newKeyBuffer<TTERcvRawMessageQueue>()) {
    setName("TTERcvRawMessageQueue");
    m_typeSize = topic_payload::typeSize<TTERcvRawMessageQueue>();
    m_isGetKeyDefined = TTERcvRawMessageQueue::isKeyDefined();
}

TTERcvRawMessageQueuePubSubType::~TTERcvRawMessageQueuePubSubType() {
    delete[] m_keyBuffer;
}

bool TTERcvRawMessageQueuePubSubType::serialize(void* data, SerializedPayload_t* payload) {
    return topic_payload::serialize<TTERcvRawMessageQueue>(data, payload);
}

bool TTERcvRawMessageQueuePubSubType::deserialize(SerializedPayload_t* payload, void* data) {
    return topic_payload::deserialize<TTERcvRawMessageQueue>(payload, data);
}

std::function<uint32_t()> TTERcvRawMessageQueuePubSubType::getSerializedSizeProvider(void* data) {
    return topic_payload::sizeProvider<TTERcvRawMessageQueue>(data);
}

void* TTERcvRawMessageQueuePubSubType::createData() {
    return new TTERcvRawMessageQueue();
}

void TTERcvRawMessageQueuePubSubType::deleteData(void* data) {
    delete static_cast<TTERcvRawMessageQueue*>(data);
}

bool TTERcvRawMessageQueuePubSubType::getKey(void* data, InstanceHandle_t* handle, bool force_md5) {
    // No key: the handle stays as it is.
    static_cast<void>(data);
    static_cast<void>(handle);
    static_cast<void>(force_md5);
    return m_isGetKeyDefined;
}

// A queue holds any number of messages, so its samples have no upper size and are not plain.
bool TTERcvRawMessageQueuePubSubType::is_bounded() const {
    return false;
}

bool TTERcvRawMessageQueuePubSubType::is_plain() const {
    return false;
}

bool TTERcvRawMessageQueuePubSubType::construct_sample(void* memory) const {
    static_cast<void>(memory);
    return false;
}
