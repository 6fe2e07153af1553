#pragma once

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastrtps/utils/md5.h>

#include "protocol/TTERcvRawMessageQueue.h"

// Hands TTEFrame samples to Fast DDS; registered under the name "TTEFrame".
// Every operation may be called from several Fast DDS threads at once.
class TTEFramePubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTEFrame type;

    TTEFramePubSubType();
    ~TTEFramePubSubType() override;
    TTEFramePubSubType(const TTEFramePubSubType&) = delete;
    TTEFramePubSubType& operator=(const TTEFramePubSubType&) = delete;

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle,
                bool force_md5 = false) override;
    bool is_bounded() const override;
    bool is_plain() const override;
    bool construct_sample(void* memory) const override;

private:
    MD5 m_md5;
    unsigned char* m_keyBuffer;
};

// Hands TTERcvRawMessage samples to Fast DDS; registered under the name "TTERcvRawMessage".
// Every operation may be called from several Fast DDS threads at once.
class TTERcvRawMessagePubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTERcvRawMessage type;

    TTERcvRawMessagePubSubType();
    ~TTERcvRawMessagePubSubType() override;
    TTERcvRawMessagePubSubType(const TTERcvRawMessagePubSubType&) = delete;
    TTERcvRawMessagePubSubType& operator=(const TTERcvRawMessagePubSubType&) = delete;

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle,
                bool force_md5 = false) override;
    bool is_bounded() const override;
    bool is_plain() const override;
    bool construct_sample(void* memory) const override;

private:
    MD5 m_md5;
    unsigned char* m_keyBuffer;
};

// Hands TTERcvRawMessageQueue samples to Fast DDS; registered under the name "TTERcvRawMessageQueue".
// Every operation may be called from several Fast DDS threads at once.
class TTERcvRawMessageQueuePubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTERcvRawMessageQueue type;

    TTERcvRawMessageQueuePubSubType();
    ~TTERcvRawMessageQueuePubSubType() override;
    TTERcvRawMessageQueuePubSubType(const TTERcvRawMessageQueuePubSubType&) = delete;
    TTERcvRawMessageQueuePubSubType& operator=(const TTERcvRawMessageQueuePubSubType&) = delete;

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle,
                bool force_md5 = false) override;
    bool is_bounded() const override;
    bool is_plain() const override;
    bool construct_sample(void* memory) const override;

private:
    MD5 m_md5;
    unsigned char* m_keyBuffer;
};
