#pragma once

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastrtps/utils/md5.h>

#include "protocol/TTETTData.h"

// Hands TTETTElement samples to Fast DDS; registered under the name "TTETTElement".
// Every operation may be called from several Fast DDS threads at once.
class TTETTElementPubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTETTElement type;

    TTETTElementPubSubType();
    ~TTETTElementPubSubType() override;
    TTETTElementPubSubType(const TTETTElementPubSubType&) = delete;
    TTETTElementPubSubType& operator=(const TTETTElementPubSubType&) = delete;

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

// Hands TTETTData samples to Fast DDS; registered under the name "TTETTData".
// Every operation may be called from several Fast DDS threads at once.
class TTETTDataPubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTETTData type;

    TTETTDataPubSubType();
    ~TTETTDataPubSubType() override;
    TTETTDataPubSubType(const TTETTDataPubSubType&) = delete;
    TTETTDataPubSubType& operator=(const TTETTDataPubSubType&) = delete;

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
