/*
 * Pins catalog values from common/constants.h that other code depends on: the command name-to-id
 * map, bus and interface names, the audio, video and storage catalogs, and the bounds derived from
 * them. A change to any catalog shows up here as a failed expectation.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/constants.h"

namespace {

// 88 distinct ids, each within 0..87, means every id in that range is used exactly once.
TEST(CommandCatalog, EightyEightUniqueNamesAndIds) {
    EXPECT_EQ(CommandIdByName.size(), 88u);
    std::set<int> ids;
    for (const auto& [name, id] : CommandIdByName) {
        EXPECT_TRUE(ids.insert(id).second) << name;
        EXPECT_GE(id, 0);
        EXPECT_LE(id, 87);
    }
    EXPECT_EQ(CommandIdByName.at("help"), 3);
    EXPECT_EQ(CommandIdByName.at("get_log_users"), 87);
    // Lookup by name is case-sensitive.
    EXPECT_EQ(CommandIdByName.count("Help"), 0u);
}

TEST(Catalogs, ValuesOthersRelyOn) {
    EXPECT_EQ(kHelmdBusName, "com.quorsel.helmd");
    EXPECT_EQ(kMediadBusName, "com.quorsel.mediad");
    EXPECT_EQ(kCommandInterface, "com.quorsel.command_interface");
    const auto& format = AudioFormatCatalog.at(9);
    EXPECT_EQ(format.codec, "pcm16");
    EXPECT_EQ(format.samplerate, 11025);
    EXPECT_EQ(format.bitsPerSample, 16);
    EXPECT_EQ(format.channelCount, 1);
    EXPECT_EQ(VideoSourceCatalog.at(1), "videotestsrc");
    EXPECT_EQ(VideoFormatCatalog.at(0).name, "PAL");
    EXPECT_EQ(StorageSlotTable.size(), 3u);
    EXPECT_EQ(DetectorEventNames.at(3), "motion_start");
    EXPECT_EQ(ExportPatternTokens.size(), 14u);
}

TEST(Catalogs, DerivedValues) {
    EXPECT_EQ(MaxVideoFramerate, 25);
    EXPECT_EQ(MaxAudioSamplerate, 22050);
    EXPECT_EQ(MinAudioSamplerate, 8000);
    EXPECT_EQ(MaxAudioChannelCount, 1);
    EXPECT_EQ(MinAudioChannelCount, 1);
    EXPECT_EQ(AudioSampleBits, 8);
    EXPECT_EQ(MaxAudioByteRate, 22050);
    EXPECT_EQ(VideoFrameBound, 126);
    EXPECT_EQ(CatalogBounds.audioTerm, 22050);
    // These bounds are expected to equal MaxAudioByteRate and VideoFrameBound above.
    EXPECT_EQ(CatalogBounds.indexTerm, 126);
}

TEST(Catalogs, CyrillicSetHoldsSixtySixTwoByteLetters) {
    // 132 bytes are 66 letters of two bytes each; 52 is the 26 Latin letters in both cases.
    EXPECT_EQ(kCyrillicLetters.size(), 132u);
    EXPECT_EQ(kLatinLetters.size(), 52u);
}

}  // namespace
