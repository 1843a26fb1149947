// A fresh simulated-device root per test, with helpers to write device files
// and read the simulation journals.
#pragma once

#include <string>
#include <vector>

class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return root_; }
  // Host path of a device path.
  std::string Host(const std::string& device_path) const;
  void WriteFile(const std::string& device_path, const std::string& content) const;
  std::string ReadFile(const std::string& device_path) const;
  bool Exists(const std::string& device_path) const;
  // Lines of a journal under sim/, without their time stamps.
  std::vector<std::string> Journal(const std::string& name) const;
  // Lines of a recording device node such as "/dev/watchdog", without time stamps.
  std::vector<std::string> Record(const std::string& device_path) const;

 private:
  std::string root_;
};
