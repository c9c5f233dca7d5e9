// The editor's global settings kept in the state file's settings block:
// gathered from the screen, the keyboard and mouse, and the buffer engine
// before write-state, and given back to them after the state file is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace torve {

constexpr std::size_t kSettingsBlockSize = 432;
using SettingsBlock = std::array<uint8_t, kSettingsBlockSize>;

// Layout of the block (little-endian):
//   0..3    code limit in bytes (signed; kept by the names library)
//   4..5    layout mark: 1 when the bytes below hold settings
//   6..21   cursor shape table, 8 values
//   22      colour set chosen by color-set: 'C', 'M', or 0 (automatic)
//   23      function-key display mode: 'S', 'H' or 'O'
//   24..119 default colour table, 4 sets of 12 fields
//   120     mouse switched on; 121 mouse moves reported (mou-mode)
//   122..123 double-click time; 124..127 masks; 128..129 sensitivity
//   130..133 block cache memory KB; 134..137 secondary cache KB (-1: none)
//   138     length of the spill directory; 139..394 its text
// The rest is zero.
constexpr uint16_t kSettingsLayout = 1;

// Fills bytes 4 and up from the subsystems that exist in this build.
void gather_settings(SettingsBlock& block);
// Hands the settings of a block back to the subsystems; a block without
// the layout mark (bytes 4.. all zero) changes nothing.
void apply_settings(const SettingsBlock& block);

}  // namespace torve
