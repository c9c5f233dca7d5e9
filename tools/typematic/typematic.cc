/*
 * Turns the rate and delay arguments into one data byte and sends bytes to the keyboard with
 * retries. The parsers yield plain numbers that typematic_data_byte fits to the supported steps,
 * so an odd rate is no error, while a malformed delay is. Sending touches the machine only through
 * KeyboardMachine.
 */
#include "tools/typematic/typematic.h"

#include <cctype>
#include <climits>

namespace {

struct RateStep {
  int rate;  // characters per second
  std::uint8_t code;
};

// Must stay in ascending order: the lookup takes the first fast enough entry and falls back to the
// last.
constexpr RateStep kRates[] = {
    {5, 0x14}, {10, 0x0C}, {15, 0x08}, {20, 0x04}, {25, 0x02}, {30, 0x00},
};

constexpr int kAttempts = 3;
constexpr long kInputFullPolls = 65536;
constexpr long kAnswerPolls = 6656;

}  // namespace

bool machine_supports_typematic(std::uint8_t model) {
  return model != 0xFF && model != 0xFE && model != 0xFD;
}

int parse_rate(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; std::isdigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    // Clamping at each digit keeps the next multiplication within long long.
    if (value > INT_MAX) value = INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

TypematicStatus parse_delay(const char* text, int& hundredths) {
  if (text[0] == '1') {
    hundredths = 100;
    return TYPEMATIC_OK;
  }
  if (text[0] == '.' && std::isdigit(static_cast<unsigned char>(text[1]))) {
    // ".5" gives 50 and ".25" gives 25; digits after the second are ignored.
    hundredths = (text[1] - '0') * 10;
    if (std::isdigit(static_cast<unsigned char>(text[2])))
      hundredths += text[2] - '0';
    return TYPEMATIC_OK;
  }
  return TYPEMATIC_BAD_DELAY;
}

std::uint8_t typematic_data_byte(int rate, int delay_ms) {
  std::uint8_t code = kRates[sizeof kRates / sizeof kRates[0] - 1].code;
  for (const RateStep& step : kRates) {
    if (step.rate >= rate) {
      code = step.code;
      break;
    }
  }
  // Rate 12 with 500 ms: code 0x08, delay code 500 / 250 - 1 = 1, byte 0x28.
  int delay_code = delay_ms / 250 - 1;
  if (delay_code < 0) delay_code = 0;
  if (delay_code > 3) delay_code = 3;
  return static_cast<std::uint8_t>(code | (delay_code << 5));
}

bool send_keyboard_byte(KeyboardMachine& machine, std::uint8_t byte) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    machine.disable_interrupts();
    // Clears earlier answers first, or a stale acknowledge would pass for this byte's.
    machine.set_bios_keyboard_flags(machine.bios_keyboard_flags() &
                                    ~(KBD_FLAG_ACK | KBD_FLAG_RESEND));
    // The wait is bounded; the byte goes out even if the buffer stays full.
    for (long i = 0; i < kInputFullPolls; ++i)
      if (!(machine.in_port(KBD_STATUS_PORT) & KBD_STATUS_INPUT_FULL)) break;
    machine.out_port(KBD_DATA_PORT, byte);
    machine.enable_interrupts();
    std::uint8_t answer = 0;
    // Polled with interrupts enabled, since the keyboard interrupt sets these bits.
    for (long i = 0; i < kAnswerPolls && !answer; ++i)
      answer = machine.bios_keyboard_flags() & (KBD_FLAG_ACK | KBD_FLAG_RESEND);
    if (answer & KBD_FLAG_ACK) return true;
    // A resend request or silence: try again.
  }
  machine.set_bios_keyboard_flags(machine.bios_keyboard_flags() |
                                  KBD_FLAG_TRANSMIT_ERROR);
  return false;
}
