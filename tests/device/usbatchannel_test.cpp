// The USB modem AT channel against a modem played by the test on a
// pseudo-terminal, found through a simulated sysfs tree.
#include "Peripheral/UsbAtChannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "TestRoot.h"

namespace {
// Writes the sysfs entries of a USB device with its interfaces.
void UsbDevice(const TestRoot& root, const std::string& name, const char* vendor, const char* product,
               int tty_interface) {
  std::string base = "/sys/bus/usb/devices/" + name;
  root.WriteFile(base + "/idVendor", std::string(vendor) + "\n");
  root.WriteFile(base + "/idProduct", std::string(product) + "\n");
  for (int number = 0; number < 3; ++number) {
    std::string interface = base + "/" + name + ":1." + std::to_string(number);
    root.WriteFile(interface + "/bInterfaceNumber", "0" + std::to_string(number) + "\n");
    if (number == tty_interface) root.WriteFile(interface + "/ttyUSB" + std::to_string(number) + "/dev", "188:2\n");
  }
}

// A modem on the master side of a pseudo-terminal: answers one command line.
struct Modem {
  int master = -1;
  std::thread thread;
  std::string received;

  Modem(const TestRoot& root, const std::string& answer) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    root.WriteFile("/dev/.keep", "");
    EXPECT_EQ(symlink(ptsname(master), root.Host("/dev/ttyUSB2").c_str()), 0);
    thread = std::thread([this, answer] {
      char buffer[256];
      while (received.find('\n') == std::string::npos) {
        struct pollfd wait = {master, POLLIN, 0};
        if (poll(&wait, 1, 3000) <= 0) return;
        ssize_t got = read(master, buffer, sizeof(buffer));
        if (got <= 0) return;
        received.append(buffer, static_cast<size_t>(got));
      }
      if (!answer.empty() && write(master, answer.data(), answer.size()) < 0) return;
    });
  }
  ~Modem() {
    thread.join();
    close(master);
  }
};
}  // namespace

TEST(UsbAt, FindsTheTtyOfInterfaceTwo) {
  TestRoot root;
  char tty[32];
  EXPECT_EQ(UsbAtFindTty(tty, sizeof(tty)), -1);
  UsbDevice(root, "1-1", "1d6b", "0002", 2);  // another vendor
  EXPECT_EQ(UsbAtFindTty(tty, sizeof(tty)), -1);
  UsbDevice(root, "1-2", "1782", "4d13", 1);  // the modem, tty on the wrong interface
  EXPECT_EQ(UsbAtFindTty(tty, sizeof(tty)), -1);
  UsbDevice(root, "1-2", "1782", "4d13", 2);
  ASSERT_EQ(UsbAtFindTty(tty, sizeof(tty)), 0);
  EXPECT_STREQ(tty, "ttyUSB2");
}

TEST(UsbAt, CommandCollectsTheAnswerAfterThePrefix) {
  TestRoot root;
  UsbDevice(root, "1-2", "1782", "4d13", 2);
  Modem modem(root, "\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
  char answer[64];
  ASSERT_EQ(UsbAtCommand("AT+CSQ", "+CSQ:", 2000, answer, sizeof(answer)), 0);
  EXPECT_STREQ(answer, " 23,99");
  EXPECT_EQ(modem.received.compare(0, 7, "AT+CSQ\r"), 0);  // the line, as the tty passes it on
}

TEST(UsbAt, SilentModemTimesOutAndAMissingOneFailsAtOnce) {
  TestRoot root;
  char answer[64] = "x";
  EXPECT_EQ(UsbAtCommand("AT", "", 5000, answer, sizeof(answer)), -1);  // no modem: at once
  UsbDevice(root, "1-2", "1782", "4d13", 2);
  EXPECT_EQ(UsbAtCommand("AT", "", 300, answer, sizeof(answer)), -1);  // no node
  Modem modem(root, "");
  EXPECT_EQ(UsbAtCommand("AT", "+X:", 300, answer, sizeof(answer)), -1);
  EXPECT_STREQ(answer, "");
}
