// Reading the channel number out of a pipeline element's name.
#pragma once

#include <string>

namespace vorn::board {

// The digits after the first "ch_id_" (streamer_ch_id_3 gives "3"), else the
// digits that end the name, else "0".
std::string ChannelNumberOf(const std::string& element_name);

}  // namespace vorn::board
