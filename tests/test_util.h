// Small helpers shared by the tests: scratch directories, files, and IMX containers built in
// memory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace le_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at scope exit.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/le_test_XXXXXX";
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The text of the std::runtime_error `fn` throws, or "(no exception)".
inline std::string throwText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets an environment variable for one scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::make_pair(true, std::string(old));
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_.first)
      ::setenv(name_.c_str(), old_.second.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::pair<bool, std::string> old_{false, {}};
};

// IMX v2 containers, built field by field so a test can also build broken ones.
struct ImxMember {
  std::string name;
  std::string payload;
};

inline void putLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Header, TOC, then payloads back to back in member order.
inline std::string buildImx(const std::vector<ImxMember>& members, uint16_t version = 2) {
  std::string head("IMX\0", 4);
  putLe(head, version, 2);
  putLe(head, members.size(), 2);
  size_t tocSize = 0;
  for (const auto& m : members) tocSize += 2 + m.name.size() + 16;
  uint64_t offset = head.size() + tocSize;
  std::string toc, payloads;
  for (const auto& m : members) {
    putLe(toc, m.name.size(), 2);
    toc += m.name;
    putLe(toc, offset, 8);
    putLe(toc, m.payload.size(), 8);
    offset += m.payload.size();
    payloads += m.payload;
  }
  return head + toc + payloads;
}

}  // namespace le_test
