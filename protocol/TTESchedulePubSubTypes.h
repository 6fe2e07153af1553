#pragma once

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastrtps/utils/md5.h>

#include "protocol/TTESchedule.h"

// Hands TTEScheduleElement samples to Fast DDS; registered under the name "TTEScheduleElement".
// Every operation may be called from several Fast DDS threads at once.
class TTEScheduleElementPubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTEScheduleElement type;

    TTEScheduleElementPubSubType();
    ~TTEScheduleElementPubSubType() override;
    TTEScheduleElementPubSubType(const TTEScheduleElementPubSubType&) = delete;
    TTEScheduleElementPubSubType& operator=(const TTEScheduleElementPubSubType&) = delete;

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

// Hands TTESchedule samples to Fast DDS; registered under the name "TTESchedule".
// Every operation may be called from several Fast DDS threads at once.
class TTESchedulePubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTESchedule type;

    TTESchedulePubSubType();
    ~TTESchedulePubSubType() override;
    TTESchedulePubSubType(const TTESchedulePubSubType&) = delete;
    TTESchedulePubSubType& operator=(const TTESchedulePubSubType&) = delete;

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
