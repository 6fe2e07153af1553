#pragma once

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastrtps/utils/md5.h>

#include "protocol/TTECardState.h"

// Hands TTECardStateElement samples to Fast DDS; registered under the name "TTECardStateElement".
// Every operation may be called from several Fast DDS threads at once.
class TTECardStateElementPubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTECardStateElement type;

    TTECardStateElementPubSubType();
    ~TTECardStateElementPubSubType() override;
    TTECardStateElementPubSubType(const TTECardStateElementPubSubType&) = delete;
    TTECardStateElementPubSubType& operator=(const TTECardStateElementPubSubType&) = delete;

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

// Hands TTECardState samples to Fast DDS; registered under the name "TTECardState".
// Every operation may be called from several Fast DDS threads at once.
class TTECardStatePubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTECardState type;

    TTECardStatePubSubType();
    ~TTECardStatePubSubType() override;
    TTECardStatePubSubType(const TTECardStatePubSubType&) = delete;
    TTECardStatePubSubType& operator=(const TTECardStatePubSubType&) = delete;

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
