// The typematic (auto-repeat) setting of a PC/AT keyboard: the rate and
// delay arguments, the data byte of the set-typematic command 0xF3, and
// the sending of one byte through the keyboard controller with the BIOS's
// acknowledge bits.
#pragma once

#include <cstdint>

using TypematicStatus = std::int16_t;
constexpr TypematicStatus TYPEMATIC_OK = 0;
constexpr TypematicStatus TYPEMATIC_BAD_DELAY = -1;

constexpr std::uint8_t KBD_CMD_SET_TYPEMATIC = 0xF3;

// Bits of the BIOS keyboard status byte at 0040:0097.
constexpr std::uint8_t KBD_FLAG_ACK = 0x10;
constexpr std::uint8_t KBD_FLAG_RESEND = 0x20;
constexpr std::uint8_t KBD_FLAG_TRANSMIT_ERROR = 0x80;

// Controller ports and the input-buffer-full bit of the status port.
constexpr std::uint16_t KBD_DATA_PORT = 0x60;
constexpr std::uint16_t KBD_STATUS_PORT = 0x64;
constexpr std::uint8_t KBD_STATUS_INPUT_FULL = 0x02;

// What the program sees of the machine: the model byte at F000:FFFE, the
// controller's ports, the BIOS status byte (which the keyboard interrupt
// updates when the keyboard answers) and the interrupt flag.
class KeyboardMachine {
 public:
  virtual ~KeyboardMachine() = default;
  virtual std::uint8_t model_byte() = 0;
  virtual std::uint8_t in_port(std::uint16_t port) = 0;
  virtual void out_port(std::uint16_t port, std::uint8_t value) = 0;
  virtual std::uint8_t bios_keyboard_flags() = 0;
  virtual void set_bios_keyboard_flags(std::uint8_t flags) = 0;
  virtual void disable_interrupts() = 0;
  virtual void enable_interrupts() = 0;
};

// PC (FFh), PC/XT (FEh) and PCjr (FDh) have no set-typematic command.
bool machine_supports_typematic(std::uint8_t model);

// Characters per second: leading blanks, a sign and the digits up to the
// first non-digit, like the C library's atoi (saturating instead of
// overflowing).
int parse_rate(const char* text);

// Hundredths of a second: "1..." is one second, ".D" is D tenths and
// ".DD" D.D tenths; anything else is TYPEMATIC_BAD_DELAY.
TypematicStatus parse_delay(const char* text, int& hundredths);

// The data byte for [rate] characters per second (the slowest table rate
// that is at least as fast, 30 at most) and [delay_ms] milliseconds (in
// steps of 250 from 250 to 1000).
std::uint8_t typematic_data_byte(int rate, int delay_ms);

// Sends one byte to the keyboard, up to 3 attempts; after the third
// failure marks the transmit error in the BIOS status byte. True when the
// keyboard acknowledged it.
bool send_keyboard_byte(KeyboardMachine& machine, std::uint8_t byte);
