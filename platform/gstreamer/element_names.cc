/*
 * Extracts a channel number string from an element name, preferring the digits after the first
 * "ch_id_" and falling back to the digits that end the name.
 */
#include "element_names.h"

#include <cctype>

namespace vorn::board {

std::string ChannelNumberOf(const std::string& element_name) {
  auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const size_t marker = element_name.find("ch_id_");
  if (marker != std::string::npos) {
    size_t end = marker + 6;
    while (end < element_name.size() && is_digit(element_name[end])) ++end;
    // A marker with no digits after it, as in "ch_id_x7", falls through to the trailing digits and
    // gives "7".
    if (end > marker + 6) return element_name.substr(marker + 6, end - marker - 6);
  }
  size_t start = element_name.size();
  while (start > 0 && is_digit(element_name[start - 1])) --start;
  // A name with no trailing digits, such as "sink", gives "0".
  return start < element_name.size() ? element_name.substr(start) : "0";
}

}  // namespace vorn::board
