/*
 * Connects the format catalogs and the sources lists to helmd through the session commands that
 * IManager holds. A format manager keeps only the list act its subclass passes in and resends it
 * on every getValues. A sources manager keeps three acts: reading the list stamps its refresh
 * clock, and either configuration command expires that clock so the next table update refills. The
 * video and audio subclasses differ only in the act names they pass up and in one extra list each,
 * which they flatten into separator-joined text.
 */
#include "snmp/managers/sourcesmanagers.h"

#include "common/constants.h"

namespace vorn {

FormatManager::FormatManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session,
                             std::string listAct)
    : IManager(std::move(connection), std::move(session)), listAct_(std::move(listAct)) {}

// The argument is ignored and the reply map is returned as is, with no clock. Because the header's
// IsExpired returns true, tables built on this manager refill on every request.
MapVariant FormatManager::getValues(const Variant&) { return Commands().Send(listAct_); }

SourcesManager::SourcesManager(std::shared_ptr<DBusSafeConnection> connection,
                               std::shared_ptr<SessionManager> session, SourcesCommands acts)
    : IManager(std::move(connection), std::move(session)), acts_(std::move(acts)) {}

MapVariant SourcesManager::getValues(const Variant&) {
    MapVariant reply = Commands().Send(acts_.list);
    // Touch is reached only after Send returns, so a send that throws leaves the previous
    // freshness in place and the next update tries again.
    refresh_.Touch();
    return reply;
}

void SourcesManager::SetStaticConfiguration(const MapVariant& values) {
    Commands().Send(acts_.setStatic, values);
    // Expiring after the send makes the next table update reread the list instead of using the 5 s
    // answer. If Send throws, the clock is left as it was.
    refresh_.Expire();
}

void SourcesManager::SetDynamicConfiguration(const MapVariant& values) {
    Commands().Send(acts_.setDynamic, values);
    refresh_.Expire();
}

VideoFormatManager::VideoFormatManager(std::shared_ptr<DBusSafeConnection> connection,
                                       std::shared_ptr<SessionManager> session)
    : FormatManager(std::move(connection), std::move(session), "get_video_format_list") {}

AudioFormatManager::AudioFormatManager(std::shared_ptr<DBusSafeConnection> connection,
                                       std::shared_ptr<SessionManager> session)
    : FormatManager(std::move(connection), std::move(session), "get_audio_format_list") {}

VideoSourcesManager::VideoSourcesManager(std::shared_ptr<DBusSafeConnection> connection,
                                         std::shared_ptr<SessionManager> session)
    : SourcesManager(std::move(connection), std::move(session),
                     {"get_video_source_list", "set_static_video_configuration", "set_dynamic_video_configuration"}) {}

std::string VideoSourcesManager::GetCodecList() {
    const MapVariant reply = Commands().Send("get_video_codec_list");
    std::string text;
    // A reply without the codec list key fails at the lookup instead of giving an empty text. For
    // example, codecs A and B give "A;  B;  ", trailing separator included.
    for (const Variant& entry : reply.at(kVideoCodecList).get<VectorVariant>()) {
        text += GetStringField(kVideoCodec, entry, "Video codec not found.") + ";  ";
    }
    return text;
}

AudioSourcesManager::AudioSourcesManager(std::shared_ptr<DBusSafeConnection> connection,
                                         std::shared_ptr<SessionManager> session)
    : SourcesManager(std::move(connection), std::move(session),
                     {"get_audio_source_list", "set_static_audio_configuration", "set_dynamic_audio_configuration"}) {}

std::string AudioSourcesManager::GetVoltageList() {
    const MapVariant reply = Commands().Send("get_audio_voltage_list");
    std::string text;
    for (const Variant& entry : reply.at(kAudioVoltageList).get<VectorVariant>()) {
        // Each voltage is read through GetInt64Field with the bounds -380 and 380 and printed by
        // std::to_string. The separator has one space, unlike the codec list's two, so readings 12
        // and -5 give "12; -5; ".
        text += std::to_string(GetInt64Field(kAudioVoltage, entry, -380, 380, "Audio voltage not found.")) + "; ";
    }
    return text;
}

}  // namespace vorn
