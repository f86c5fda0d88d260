#pragma once
// The video and audio sources groups' links to helmd: a format catalog that
// is asked anew on every request, and the sources list (cached 5 s) with
// its static and dynamic configuration commands.

#include <string>

#include "snmp/mib/imanager.h"

namespace vorn {

// A catalog list; never fresh, so its table refills on every request.
class FormatManager : public IManager {
public:
    FormatManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session,
                  std::string listAct);

    MapVariant getValues(const Variant& unused) override;
    void changeValue(const MapVariant&) override {}
    bool IsExpired() override { return true; }

private:
    std::string listAct_;
};

struct SourcesCommands {
    std::string list;
    std::string setStatic;
    std::string setDynamic;
};

class SourcesManager : public IManager {
public:
    SourcesManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session,
                   SourcesCommands acts);

    MapVariant getValues(const Variant& unused) override;
    void changeValue(const MapVariant&) override {}
    bool IsExpired() override { return refresh_.IsExpired(); }

    void SetStaticConfiguration(const MapVariant& values);
    void SetDynamicConfiguration(const MapVariant& values);

private:
    SourcesCommands acts_;
    RefreshClock refresh_;
};

class VideoFormatManager : public FormatManager {
public:
    VideoFormatManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session);
};

class AudioFormatManager : public FormatManager {
public:
    AudioFormatManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session);
};

class VideoSourcesManager : public SourcesManager {
public:
    VideoSourcesManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session);
    // Every codec of "get_video_codec_list", each followed by ";  ".
    std::string GetCodecList();
};

class AudioSourcesManager : public SourcesManager {
public:
    AudioSourcesManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session);
    // Every voltage of "get_audio_voltage_list" (-380 to 380), each followed by "; ".
    std::string GetVoltageList();
};

}  // namespace vorn
