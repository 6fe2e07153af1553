#pragma once

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastrtps/utils/md5.h>

#include "protocol/TTELog.h"

// Hands TTELog samples to Fast DDS; registered under the name "TTELog".
// Every operation may be called from several Fast DDS threads at once.
class TTELogPubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    typedef TTELog type;

    TTELogPubSubType();
    ~TTELogPubSubType() override;
    TTELogPubSubType(const TTELogPubSubType&) = delete;
    TTELogPubSubType& operator=(const TTELogPubSubType&) = delete;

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
