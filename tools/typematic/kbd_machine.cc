#include "tools/typematic/kbd_machine.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/kd.h>
#endif

namespace {

enum class Answer { Ack, Resend, None };

// The keyboard and its controller as the BIOS sees them; the keyboard's
// answer to a byte lands in the status byte as the interrupt handler would
// put it there.
class SimulatedMachine : public HostKeyboardMachine {
 public:
  SimulatedMachine(std::vector<Answer> answers, std::uint8_t model,
                   const char* log_path)
      : answers_(std::move(answers)), model_(model) {
    if (log_path && *log_path) log_ = std::fopen(log_path, "a");
  }
  ~SimulatedMachine() override {
    if (log_) std::fclose(log_);
  }

  bool reachable() const override { return true; }
  std::uint8_t model_byte() override { return model_; }
  std::uint8_t in_port(std::uint16_t) override { return 0; }

  void out_port(std::uint16_t port, std::uint8_t value) override {
    if (port != KBD_DATA_PORT) return;
    if (log_) std::fprintf(log_, "%02X\n", value);
    Answer a = answers_.empty() ? Answer::Ack
               : next_ < answers_.size() ? answers_[next_++]
                                         : answers_.back();
    if (a == Answer::Ack) flags_ |= KBD_FLAG_ACK;
    if (a == Answer::Resend) flags_ |= KBD_FLAG_RESEND;
  }

  std::uint8_t bios_keyboard_flags() override { return flags_; }
  void set_bios_keyboard_flags(std::uint8_t flags) override {
    if (log_ && (flags & ~flags_ & KBD_FLAG_TRANSMIT_ERROR))
      std::fputs("transmit error\n", log_);
    flags_ = flags;
  }
  void disable_interrupts() override {}
  void enable_interrupts() override {}

 private:
  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  std::uint8_t model_;
  std::uint8_t flags_ = 0;
  std::FILE* log_ = nullptr;
};

// The Linux console: the set-typematic command and its data byte become
// the console's repeat delay and period. The command is acknowledged at
// once; the data byte is acknowledged when the console took the setting,
// and gets no answer when it refused it.
class ConsoleMachine : public HostKeyboardMachine {
 public:
  ConsoleMachine() { fd_ = find_console(); }
  ~ConsoleMachine() override {
    if (fd_ >= 0 && own_fd_) close(fd_);
  }

  bool reachable() const override { return fd_ >= 0; }
  std::uint8_t model_byte() override { return 0xFC; }
  std::uint8_t in_port(std::uint16_t) override { return 0; }

  void out_port(std::uint16_t port, std::uint8_t value) override {
    if (port != KBD_DATA_PORT) return;
    if (!expect_data_) {
      if (value == KBD_CMD_SET_TYPEMATIC) {
        expect_data_ = true;
        flags_ |= KBD_FLAG_ACK;
      } else {
        flags_ |= KBD_FLAG_RESEND;
      }
      return;
    }
    expect_data_ = false;
    if (set_repeat(value)) flags_ |= KBD_FLAG_ACK;
  }

  std::uint8_t bios_keyboard_flags() override { return flags_; }
  void set_bios_keyboard_flags(std::uint8_t flags) override { flags_ = flags; }
  void disable_interrupts() override {}
  void enable_interrupts() override {}

 private:
  // Standard input, output or error when one is a console, else the
  // console devices; TORVE_KBD_CONSOLE names the one device to try instead.
  int find_console() {
#ifdef __linux__
    char type = 0;
    const char* only = std::getenv("TORVE_KBD_CONSOLE");
    if (!only)
      for (int fd = 0; fd <= 2; ++fd)
        if (ioctl(fd, KDGKBTYPE, &type) == 0) return fd;
    const char* devices[] = {"/dev/tty0", "/dev/console"};
    if (only) devices[0] = devices[1] = only;
    for (const char* dev : devices) {
      int fd = open(dev, O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      if (ioctl(fd, KDGKBTYPE, &type) == 0) {
        own_fd_ = true;
        return fd;
      }
      close(fd);
    }
#endif
    return -1;
  }

  // The keyboard's own timing: a delay of 250 ms per step from 250, and a
  // period of (8 + A) * 2^B * 4.17 ms for the rate code with A in bits 0-2
  // and B in bits 3-4.
  bool set_repeat(std::uint8_t data) {
#ifdef __linux__
    struct kbd_repeat rep;
    rep.delay = 250 * (1 + ((data >> 5) & 3));
    rep.period = ((8 + (data & 7)) * (1 << ((data >> 3) & 3)) * 417 + 50) / 100;
    return ioctl(fd_, KDKBDREP, &rep) == 0;
#else
    (void)data;
    return false;
#endif
  }

  int fd_ = -1;
  bool own_fd_ = false;
  bool expect_data_ = false;
  std::uint8_t flags_ = 0;
};

std::vector<Answer> parse_answers(const std::string& text) {
  std::vector<Answer> answers;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    if (word == "ack") answers.push_back(Answer::Ack);
    else if (word == "resend") answers.push_back(Answer::Resend);
    else if (word == "none") answers.push_back(Answer::None);
    start = end + 1;
  }
  return answers;
}

}  // namespace

std::unique_ptr<HostKeyboardMachine> open_keyboard_machine() {
  const char* sim = std::getenv("TORVE_KBD_SIM");
  if (!sim) return std::make_unique<ConsoleMachine>();
  std::uint8_t model = 0xFC;
  if (const char* m = std::getenv("TORVE_KBD_MODEL"); m && *m)
    model = static_cast<std::uint8_t>(std::strtoul(m, nullptr, 16));
  return std::make_unique<SimulatedMachine>(parse_answers(sim), model,
                                            std::getenv("TORVE_KBD_LOG"));
}
