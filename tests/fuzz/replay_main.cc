// Runs a fuzz harness over every file of the corpus directories given on the command line,
// so the corpus is exercised as an ordinary test without libFuzzer.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    DIR* d = ::opendir(argv[i]);
    if (!d) {
      std::fprintf(stderr, "cannot open corpus %s\n", argv[i]);
      return 1;
    }
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = std::string(argv[i]) + "/" + e->d_name;
      FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) continue;
      std::vector<uint8_t> bytes;
      uint8_t buf[65536];
      size_t got;
      while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
      std::fclose(f);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++runs;
    }
    ::closedir(d);
  }
  std::printf("replayed %d inputs\n", runs);
  return runs > 0 ? 0 : 1;
}
