#pragma once
// The video sources group (.7.6) and the audio sources group (.7.7), built
// alike: a read-only format catalog table (.1), a list leaf (.2.0: the video
// codecs, the microphone voltages) and the sources table (.3), whose writes
// send the whole static or the whole dynamic half of a source's settings.

#include <memory>
#include <string>
#include <vector>

#include "snmp/managers/sourcesmanagers.h"
#include "snmp/mib/imibgroup.h"
#include "snmp/mib/imibtable.h"

namespace vorn {

// One read-only column per catalog entry, one row per key.
class FormatsTable : public IMibTable {
public:
    struct Field {
        const std::string* key;
        bool integer;  // else a text
    };
    FormatsTable(const std::string& oid, std::shared_ptr<FormatManager> manager, const std::string& listKey,
                 std::vector<Field> fields);

    int SetCell(int, int) override { return kNotWritable; }
    void Fill() override;
    std::shared_ptr<IManager> GetManager() override { return manager_; }

private:
    std::shared_ptr<FormatManager> manager_;
    const std::string& listKey_;
    std::vector<Field> fields_;
};

// One column per source, one row per setting. The id and name rows are
// read-only; a write of any other row sends the half of the settings the
// row belongs to, built from the column's cells.
class SourcesTable : public IMibTable {
public:
    enum class Half { kNone, kStatic, kDynamic };
    enum class Kind { kInteger, kText, kNumber };
    struct Field {
        const std::string* key;
        Half half;
        Kind kind;
    };
    SourcesTable(const std::string& oid, std::shared_ptr<SourcesManager> manager, const std::string& listKey,
                 std::vector<Field> fields);

    int SetCell(int column, int row) override;
    void Fill() override;
    std::shared_ptr<IManager> GetManager() override { return manager_; }

    // The request of one half from a column's cells, with the source's id
    // (row 1).
    MapVariant BuildConfiguration(int column, Half half);
    MapVariant BuildStaticConfiguration(int column) { return BuildConfiguration(column, Half::kStatic); }
    MapVariant BuildDynamicConfiguration(int column) { return BuildConfiguration(column, Half::kDynamic); }

private:
    std::shared_ptr<SourcesManager> manager_;
    const std::string& listKey_;
    std::vector<Field> fields_;
};

class VideoFormatsTable : public FormatsTable {
public:
    VideoFormatsTable(const std::string& oid, std::shared_ptr<VideoFormatManager> manager);
};

class AudioFormatsTable : public FormatsTable {
public:
    AudioFormatsTable(const std::string& oid, std::shared_ptr<AudioFormatManager> manager);
};

class VideoSourcesTable : public SourcesTable {
public:
    VideoSourcesTable(const std::string& oid, std::shared_ptr<VideoSourcesManager> manager);
};

class AudioSourcesTable : public SourcesTable {
public:
    AudioSourcesTable(const std::string& oid, std::shared_ptr<AudioSourcesManager> manager);
};

class VideoSourcesMibGroup : public IMibGroup {
public:
    VideoSourcesMibGroup(const std::string& oid, std::shared_ptr<VideoFormatManager> formats,
                         std::shared_ptr<VideoSourcesManager> sources);

private:
    std::shared_ptr<VideoSourcesManager> sources_;
};

class AudioSourcesMibGroup : public IMibGroup {
public:
    AudioSourcesMibGroup(const std::string& oid, std::shared_ptr<AudioFormatManager> formats,
                         std::shared_ptr<AudioSourcesManager> sources);

private:
    std::shared_ptr<AudioSourcesManager> sources_;
};

}  // namespace vorn
